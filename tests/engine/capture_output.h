// Test helper: what a piece of code writes to standard output.
#pragma once

#include <string>

#include <gtest/gtest.h>

template <typename F>
std::string stdoutOf(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
