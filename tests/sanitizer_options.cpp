// Sanitizer settings of every test program, read by the sanitizer runtimes
// at start-up (an ASAN_OPTIONS or LSAN_OPTIONS variable still overrides
// them). Leak reports from the prebuilt ONNX Runtime are suppressed by
// tests/lsan.supp; every other leak fails the test. A model session
// allocates its scheduler's ~170 MB at once: huge pages for the shadow keep
// poisoning it cheap.

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1:no_huge_pages_for_shadow=0"; }

extern "C" const char* __lsan_default_options() { return "suppressions=" TILOMA_LSAN_SUPPRESSIONS; }
