// Defaults for the sanitizers, so every test binary fails loudly on the first report
// whether it is run by CTest or by hand. Environment variables still override them.

extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:abort_on_error=0:strict_init_order=1:detect_stack_use_after_return=1";
}

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

// Qt's libraries are not instrumented and lock with futexes ThreadSanitizer cannot see, so
// their own worker threads (the raster engine's parallel fills) show up as races in
// Qt-internal allocations. ignore_noninstrumented_modules drops reports from interceptors
// called by such libraries only; every access in our instrumented code is still checked.
const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1";
}

}  // extern "C"
