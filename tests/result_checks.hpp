// A library Result as a test's assertion: a call that should succeed and
// did not fails the test with the error's reason.
#pragma once

#include <gtest/gtest.h>

#include "printing_io.hpp"
#include "vardel/error.hpp"

// For ASSERT_TRUE(Succeeded(WriteDump(...))).
template <typename T>
::testing::AssertionResult Succeeded(const vardel::Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error();
}
