# cmake -DPATH=DIR:DIR... -P dll_path_check.cmake
# The folders on the tests' WINEPATH hold only Qt's DLLs and the C++ runtime's: any other
# DLL there (MinGW's own folders hold a zlib1.dll) is loaded by Wine's own processes too,
# which fail on one built for the other architecture.
string(REPLACE ":" ";" dirs "${PATH}")
set(stray "")
foreach(dir IN LISTS dirs)
  file(GLOB dlls RELATIVE "${dir}" "${dir}/*.dll" "${dir}/*.DLL")
  foreach(dll IN LISTS dlls)
    if(NOT dll MATCHES "^(Qt6[A-Za-z]+|libstdc\\+\\+-6|libwinpthread-1|libgcc_s_(seh|dw2)-1|libssp-0)\\.dll$")
      list(APPEND stray "${dir}/${dll}")
    endif()
  endforeach()
endforeach()
if(stray)
  string(REPLACE ";" "\n  " stray "${stray}")
  message(FATAL_ERROR "DLLs on the tests' WINEPATH that no test needs:\n  ${stray}")
endif()
message(STATUS "WINEPATH ${PATH}: Qt's and the C++ runtime's DLLs only")
