// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// libFuzzer expects clang's pc-guard counters and rejects the plain block
// callback g++ emits (its own __sanitizer_cov_trace_pc stops the run; the
// fuzz build links a copy of libFuzzer in which that symbol is weak). This
// definition counts edges AFL-style into libFuzzer's extra-counter section,
// which libFuzzer clears before and reads after every input. g++'s
// integer trace-cmp callbacks need no bridge: libFuzzer implements them.

#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t counter_count = std::size_t{1} << 16;
thread_local std::uintptr_t previous_location = 0;
}  // namespace

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t kestrune_edge_counters[counter_count];

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t location = (pc ^ (pc >> 12)) & (counter_count - 1);
  ++kestrune_edge_counters[location ^ previous_location];
  previous_location = location >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
