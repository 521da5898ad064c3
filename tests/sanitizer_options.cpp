// Sanitizer settings of every test program, read by the sanitizer runtimes
// at start-up (an ASAN_OPTIONS or LSAN_OPTIONS variable still overrides
// them). Leak reports from the prebuilt ONNX Runtime are suppressed by
// tests/lsan.supp; every other leak fails the test.

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }

extern "C" const char* __lsan_default_options() { return "suppressions=" TILOMA_LSAN_SUPPRESSIONS; }
