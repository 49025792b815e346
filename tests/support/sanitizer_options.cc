// Settings that the sanitizers read at start-up in every test program, so that
// a test run by hand behaves as under CTest. Unused in a build without them.

#define TESSARIND_STRINGIFY2(x) #x
#define TESSARIND_STRINGIFY(x) TESSARIND_STRINGIFY2(x)

extern "C" {

const char* __asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}

const char* __lsan_default_options() {
  return "print_suppressions=0:suppressions=" TESSARIND_STRINGIFY(TESSARIND_LSAN_SUPPRESSIONS);
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"
