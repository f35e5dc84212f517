// Whether this test was built with the address sanitizer, whose allocator and shadow
// memory change what some tests can see of threads, mappings and fork().
#pragma once

namespace veltor_testing {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

}  // namespace veltor_testing
