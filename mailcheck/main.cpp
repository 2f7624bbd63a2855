// orlet: watches one mailbox and announces new mail in the panel.

#include "applet-widget.h"
#include "orlet.h"

int main(int argc, char **argv) {
  static MailboxRecord record;
  orlet_start(argc, argv, &record);
  applet_widget_gtk_main();
  releaseRecord(&record);
  return 0;
}
