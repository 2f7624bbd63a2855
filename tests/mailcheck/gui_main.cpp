// main of the tests that need an X server: starts one of their own.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdio.h>

#include "support.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  orlet_test::Xvfb xvfb;
  if (!xvfb.running()) {
    fprintf(stderr, "cannot start Xvfb (package xvfb)\n");
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "cannot open display %s\n", xvfb.display().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
