// client_suite.h - a GoogleTest fixture for suites of client tests that
// share one emulator of the service: the environment (see ClientEnv) starts
// before the suite's first test and stops after its last; every test starts
// with no fault switched on and a valid token in auth.json.
#ifndef CIRRAD_TESTS_CLIENT_SUITE_H_
#define CIRRAD_TESTS_CLIENT_SUITE_H_

#include <gtest/gtest.h>

#include "client_env.h"

class ClientSuite : public ::testing::Test {
 protected:
  // A suite that prepares more for all its tests calls this first, inside
  // ASSERT_NO_FATAL_FAILURE.
  static void SetUpTestSuite() {
    env = new client_test::ClientEnv();
    ASSERT_EQ(0, env->Start());
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    env->ClearFaults();
    ASSERT_EQ(0, env->WriteAuth(env->emu.Token()));
  }

  // The running suite's environment (one suite runs at a time).
  static inline client_test::ClientEnv* env = nullptr;
};

#endif  // CIRRAD_TESTS_CLIENT_SUITE_H_
