// The start-up sequence of the program.

#include "orlet.h"

// Resets the record, reads the command line and creates the applet before defaults fill the
// remaining gaps; the dialogs are built from the completed record. With noConfigure at 1 polling
// starts at once, otherwise the properties window is shown first.
void orlet_start(int argc, char **argv, MailboxRecord *record) {
  initializeRecord(record);
  parseCommandLine(argc, argv, record);
  add_pixmap_directory("");
  add_pixmap_directory(ORLET_SHARE_DIR "/pixmaps/orlet");
  add_pixmap_directory(ORLET_SHARE_DIR "/pixmaps/orlet");
  create_Applet(record, 0);
  setDefaultParameters(record);
  record->properties = create_Mailbox(record);
  record->fontDialog = create_FontSelectionDialog(record);
  record->fileDialog = create_FileSelectionDialog(record);
  record->popup = create_Popup(record);
  initializeMailbox(record);
  if (record->noConfigure == 1) {
    gtk_widget_show(record->applet);
    startPollTimer(record);
  } else {
    gtk_widget_show(record->properties);
  }
}
