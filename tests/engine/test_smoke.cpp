// Smoke test: the engine library links.
#include <gtest/gtest.h>

TEST(Smoke, Links) { SUCCEED(); }
