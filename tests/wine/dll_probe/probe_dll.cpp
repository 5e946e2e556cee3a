// A DLL of its own for dll_probe.exe to import.
extern "C" __declspec(dllexport) int tolvane_probe() {
  return 42;
}
