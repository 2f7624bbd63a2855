// orlet: watches one mailbox and announces new mail in the panel.

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "applet-widget.h"
#include "orlet.h"

int main(int argc, char **argv) {
  static MailboxRecord record;
  // Started from the build tree, before an install: its images are in the
  // source tree.
  char self[PATH_MAX], built[PATH_MAX];
  if (realpath("/proc/self/exe", self) && realpath(ORLET_BUILD_BINARY, built) && strcmp(self, built) == 0)
    useOwnImages(ORLET_SOURCE_PIXMAPS);
  orlet_start(argc, argv, &record);
  applet_widget_gtk_main();
  releaseRecord(&record);
  return 0;
}
