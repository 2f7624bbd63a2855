// The properties dialog "Mailbox" and its font and file choosers. Every
// edit goes into the record at once; OK restarts polling and saves.

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "applet-widget.h"
#include "orlet.h"

namespace {

// Set while initializeMailbox copies the record into the widgets: the
// handlers then leave the record (and the timers) alone.
int dialogFilling = 0;

// Unchecked cast: create_Mailbox, create_FontSelectionDialog and create_FileSelectionDialog
// connect their signals with the record as user data. A handler connected with another pointer
// would read wrong memory.
MailboxRecord *recordOf(gpointer data) {
  return static_cast<MailboxRecord *>(data);
}

// A frame with a border of 3 holding a table, packed into the box.
GtkWidget *addFrame(GtkWidget *top, GtkWidget *box, const char *frameName, const char *label,
                    const char *tableName, int rows, int rowSpacing) {
  GtkWidget *frame = gtk_frame_new(label);
  registerWidget(top, frameName, frame);
  gtk_container_set_border_width(GTK_CONTAINER(frame), 3);
  gtk_box_pack_start(GTK_BOX(box), frame, TRUE, TRUE, 0);
  // Two columns: addLabel fills column 0 and attachControl column 1, so a label and its control
  // belong together by sharing a row number.
  GtkWidget *table = gtk_table_new(rows, 2, FALSE);
  registerWidget(top, tableName, table);
  gtk_table_set_row_spacings(GTK_TABLE(table), rowSpacing);
  gtk_table_set_col_spacings(GTK_TABLE(table), 5);
  gtk_container_add(GTK_CONTAINER(frame), table);
  return table;
}

GtkWidget *addLabel(GtkWidget *top, GtkWidget *table, const char *name, const char *text, int row) {
  GtkWidget *label = gtk_label_new(text);
  registerWidget(top, name, label);
  gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
  gtk_table_attach(GTK_TABLE(table), label, 0, 1, row, row + 1, GTK_FILL, GTK_FILL, 0, 0);
  return label;
}

// Puts a control into column 1. GTK_EXPAND is given here but not in addLabel, so spare width goes
// to the controls and the labels stay as narrow as their text allows.
void attachControl(GtkWidget *table, GtkWidget *control, int row) {
  gtk_table_attach(GTK_TABLE(table), control, 1, 2, row, row + 1,
                   (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
}

// Makes a spin button for whole numbers from low to high and registers it, but does not place it:
// the caller must attach or pack it.
GtkWidget *addSpin(GtkWidget *top, const char *name, int low, int high, const char *tip) {
  // The start value is low when that is positive, else 0: a range of 5 to 3600 starts at 5, one of
  // -1600 to 1600 at 0. Arrows step by 1 and page steps by 10. The page size stays 0, as a larger
  // one would put the top of the range out of reach.
  GtkObject *adj = gtk_adjustment_new(low > 0 ? low : 0, low, high, 1, 10, 0);
  GtkWidget *spin = gtk_spin_button_new(GTK_ADJUSTMENT(adj), 1, 0);
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), TRUE);
  registerWidget(top, name, spin);
  gtk_widget_set_tooltip_text(spin, tip);
  return spin;
}

// Unlike the rows made by addLabel and attachControl, a check button carries its own text, so the
// caller picks the column too and can set several side by side.
GtkWidget *addCheck(GtkWidget *top, GtkWidget *table, const char *name, const char *text,
                    int col, int row, const char *tip) {
  GtkWidget *check = gtk_check_button_new_with_label(text);
  registerWidget(top, name, check);
  gtk_widget_set_tooltip_text(check, tip);
  gtk_table_attach(GTK_TABLE(table), check, col, col + 1, row, row + 1, GTK_FILL, GTK_FILL, 0, 0);
  return check;
}

// Builds an event box holding a frame holding the picture. replaceImage later finds the frame by
// frameName and swaps only the picture, so the box, its tooltip and its click handler live on.
GtkWidget *addImageBox(GtkWidget *top, MailboxRecord *record, const char *boxName,
                       const char *frameName, const char *imageName, const char *file,
                       const char *tip) {
  // A GtkImage has no window of its own and gets no button events; the event box around it
  // receives the clicks.
  GtkWidget *box = gtk_event_box_new();
  registerWidget(top, boxName, box);
  gtk_widget_set_tooltip_text(box, tip);
  GtkWidget *frame = gtk_frame_new(nullptr);
  registerWidget(top, frameName, frame);
  gtk_container_add(GTK_CONTAINER(box), frame);
  GtkWidget *image = create_pixmap(top, file);
  registerWidget(top, imageName, image);
  gtk_misc_set_padding(GTK_MISC(image), 0, 3);
  gtk_container_add(GTK_CONTAINER(frame), image);
  (void)record;
  return box;
}

// Greys the named widgets of the properties window or makes them usable again. A name that is not
// found is skipped, so the others still get their state.
void setSensitive(MailboxRecord *record, const char *const *names, size_t n, bool on) {
  for (size_t i = 0; i < n; i++)
    if (GtkWidget *w = lookup_widget(record->properties, names[i]))
      gtk_widget_set_sensitive(w, on);
}

// With sound switched off, the label, the file button and the play button are greyed together. The
// check button itself is not in the list, or sound could not be switched on again.
void updateSoundSensitivity(MailboxRecord *record) {
  static const char *const names[] = {"SoundLabel", "SoundButton", "SoundPlayButton"};
  setSensitive(record, names, G_N_ELEMENTS(names), record->noSound == 0);
}

// Shows a record string in an entry, converted for display. A change of text makes the entry emit
// "changed", so callers raise dialogFilling first; otherwise the handler would store the converted
// text over the record's original.
void setEntryText(MailboxRecord *record, const char *name, const char *text) {
  GtkWidget *entry = lookup_widget(record->properties, name);
  if (!entry)
    return;
  // The converted string belongs to this function; the entry takes its own copy, so it can be
  // freed right after.
  char *shown = toDisplayText(text);
  gtk_entry_set_text(GTK_ENTRY(entry), shown);
  g_free(shown);
}

// Shows just the file name on the sound button while the record keeps the whole path: for
// /tmp/new.wav the button reads new.wav. With no sound file set, the button keeps the label it
// has.
void setSoundLabel(MailboxRecord *record) {
  GtkWidget *button = lookup_widget(record->properties, "SoundButton");
  if (!button || !record->soundfile)
    return;
  char *shown = toDisplayText(lastPathComponent(record->soundfile));
  gtk_button_set_label(GTK_BUTTON(button), shown);
  g_free(shown);
}

// Shared by the radio handlers. A change of choice emits "toggled" twice, once for the button that
// goes off and once for the one that comes on. Going from file to pop3, the file button's call
// returns at the test below and only the pop3 call stores its protocol.
void setProtocol(GtkToggleButton *button, MailboxRecord *record, int protocol) {
  if (!gtk_toggle_button_get_active(button))
    return;
  // Stored before the update, because updateAccountSensitivity reads the protocol from the record.
  record->protocol = protocol;
  updateAccountSensitivity(record);
}

// Stores the text of an entry in a record field at each edit, unless the dialog is just being
// filled.
void storeEntry(GtkEditable *editable, char **field) {
  if (dialogFilling)
    return;
  // gtk_entry_get_text returns the entry's own buffer, so it must not be freed or changed here.
  replaceString(field, gtk_entry_get_text(GTK_ENTRY(editable)));
}

// One file dialog serves the address, the sound and both pictures. The mode kept in the record is
// the only sign of which was asked for, and on_FileSelectionDialogOkButton_clicked reads it when a
// file is accepted.
void showChooser(MailboxRecord *record, int mode) {
  record->fileSelectionMode = mode;
  gtk_widget_show(record->fileDialog);
  // Showing a window that is already open does nothing; presenting it also brings it to the front,
  // now with the new mode.
  gtk_window_present(GTK_WINDOW(record->fileDialog));
}

// Puts a new image made from the file into the frame, and loads it as the
// status image used from now on.
void replaceImage(MailboxRecord *record, const char *frameName, const char *imageName,
                  const char *file, GdkPixbuf **status) {
  // Without the frame only the picture in the dialog is skipped; the status image below is still
  // replaced.
  GtkWidget *frame = lookup_widget(record->properties, frameName);
  if (frame) {
    // A GtkBin holds a single child, so the old picture has to leave before the new one can be
    // added.
    GtkWidget *old = gtk_bin_get_child(GTK_BIN(frame));
    if (old)
      gtk_container_remove(GTK_CONTAINER(frame), old);
    GtkWidget *image = create_pixmap(record->properties, file);
    // Registered under the same name as the picture it replaces, so a lookup by that name finds
    // the new widget.
    registerWidget(record->properties, imageName, image);
    gtk_misc_set_padding(GTK_MISC(image), 0, 3);
    gtk_container_add(GTK_CONTAINER(frame), image);
    // create_Mailbox called gtk_widget_show_all before this widget existed, so it must be shown on
    // its own.
    gtk_widget_show(image);
  }
  // Loaded before the old image is given up: if loading fails, the function returns and the status
  // image in use stays valid.
  GdkPixbuf *pixbuf = loadImage(file);
  if (!pixbuf)
    return;
  // Drops the reference to the previous image before the pointer is overwritten, or it would leak.
  // The test is needed because g_object_unref does not accept null.
  if (*status)
    g_object_unref(*status);
  *status = pixbuf;
}

// Common end of the dialog, for OK and for closing the window alike. Nothing is read from the
// widgets here, since the handlers have already put each edit into the record.
void confirm(MailboxRecord *record) {
  gtk_widget_show(record->applet);
  // The poll time handler only stores its number while the user edits; the timer is started here,
  // once the dialog is done.
  startPollTimer(record);
  gtk_widget_hide(record->properties);
  if (record->protocol != PROTO_POP3)
    record->noConfigure = 1;
  // Asks the panel to save the applet's session. It comes last, so that the record is final by
  // then.
  applet_widget_sync_config(APPLET_WIDGET(record->applet));
}

// Copies the font chosen in the dialog to the record. The dialog may return null when nothing is
// selected; a null or empty name leaves the record's font as it was.
void takeFont(MailboxRecord *record) {
  gchar *name = gtk_font_selection_dialog_get_font_name(GTK_FONT_SELECTION_DIALOG(record->fontDialog));
  if (name && *name)
    replaceString(&record->font, name);
  // The name was allocated for the caller and is freed on both paths; g_free accepts null.
  g_free(name);
}

}  // namespace

// Only pop3 and imap4 use an account, so for the file, maildir and mh protocols the user and
// password fields are greyed. The address is not touched, as it stays editable for each protocol.
// Greyed fields keep their text, and the record its values.
void updateAccountSensitivity(MailboxRecord *record) {
  static const char *const names[] = {"UserEntry", "UserLabel", "PasswordEntry", "PasswordLabel"};
  bool network = record->protocol == PROTO_POP3 || record->protocol == PROTO_IMAP4;
  setSensitive(record, names, G_N_ELEMENTS(names), network);
}

// Sets the font dialog back to the record's font, discarding a selection that was not taken over.
// It needs record->fontDialog to exist, so that dialog must be created before initializeMailbox
// runs.
void resetFontDialog(MailboxRecord *record) {
  GtkFontSelectionDialog *dialog = GTK_FONT_SELECTION_DIALOG(record->fontDialog);
  // The record's font is converted to the form of name the dialog takes. A null result leaves the
  // dialog's selection alone.
  char *name = fontToPango(record->font);
  if (name)
    gtk_font_selection_dialog_set_font_name(dialog, name);
  g_free(name);
  // The format string is translated: a translation must keep both %s, with the name first and the
  // version second.
  char *preview = g_strdup_printf(_("%s %s, written by the orlet authors"), "orlet", ORLET_VERSION);
  gtk_font_selection_dialog_set_preview_text(dialog, preview);
  g_free(preview);
}

// Builds the window with all its widgets and connects the handlers. Apart from the two pictures
// the widgets hold only default values; initializeMailbox fills them later, finding them by the
// names registered here. Renaming a widget therefore means changing the lookups as well.
GtkWidget *create_Mailbox(MailboxRecord *record) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "Mailbox");
  g_object_set_data(G_OBJECT(window), "Mailbox", window);
  gtk_window_set_title(GTK_WINDOW(window), _("Mailbox"));
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

  GtkWidget *mainBox = gtk_vbox_new(FALSE, 0);
  registerWidget(window, "MainVBox", mainBox);
  gtk_container_add(GTK_CONTAINER(window), mainBox);

  // The mailbox frame.
  GtkWidget *mt = addFrame(window, mainBox, "MailboxFrame", _("Mailbox"), "MailboxTable", 5, 2);

  addLabel(window, mt, "TitleLabel", _("Title"), 0);
  GtkWidget *titleEntry = gtk_entry_new();
  // The entry also cuts text set by the program to 8 characters. A longer title in the record is
  // shown shortened, but the record keeps it whole until the user edits the entry.
  gtk_entry_set_max_length(GTK_ENTRY(titleEntry), 8);
  registerWidget(window, "TitleEntry", titleEntry);
  gtk_widget_set_tooltip_text(titleEntry, _("Title of the mailbox to be displayed in gnome panel and popup window"));
  attachControl(mt, titleEntry, 0);

  addLabel(window, mt, "ProtocolLabel", _("Protocol"), 1);
  // Two rows of three cells for the radio buttons, set as one control into row 1 of the mailbox
  // table.
  GtkWidget *pt = gtk_table_new(2, 3, FALSE);
  registerWidget(window, "ProtocolTable", pt);
  attachControl(mt, pt, 1);
  // N_ only marks the strings for translation, and _() translates them in the loop below. Column
  // and row are the cell in ProtocolTable: imap4 at 0, 1 sits under file.
  const struct {
    const char *name;
    const char *label;
    int col, row;
    const char *tip;
    GCallback handler;
  } radios[] = {
      {"ProtocolRadioFile", N_("file"), 0, 0, N_("Check if your mail is held within a local unix mail file"), G_CALLBACK(on_ProtocolRadioFile_toggled)},
      {"ProtocolRadioPop3", N_("pop3"), 1, 0, N_("Check if your mail is held on a pop3 server"), G_CALLBACK(on_ProtocolRadioPop3_toggled)},
      {"ProtocolRadioMaildir", N_("qmail"), 2, 0, N_("Check if your mail is held within a qmail-style directory"), G_CALLBACK(on_ProtocolRadioMaildir_toggled)},
      {"ProtocolRadioImap4", N_("imap4"), 0, 1, N_("Check if your mail is held on a imap4 server"), G_CALLBACK(on_ProtocolRadioImap4_toggled)},
      {"ProtocolRadioMh", N_("mh"), 1, 1, N_("Check if your mail is held within an mh-style directory"), G_CALLBACK(on_ProtocolRadioMh_toggled)},
  };
  // A null group makes the first radio button start a group of its own, in which it is active; the
  // later ones join it and start inactive.
  GSList *group = nullptr;
  for (const auto &r : radios) {
    GtkWidget *radio = gtk_radio_button_new_with_label(group, _(r.label));
    // Read again after each button, because joining a group changes the head of its list and the
    // old pointer would no longer stand for the whole group.
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(radio));
    registerWidget(window, r.name, radio);
    gtk_widget_set_tooltip_text(radio, _(r.tip));
    gtk_table_attach(GTK_TABLE(pt), radio, r.col, r.col + 1, r.row, r.row + 1, GTK_FILL, GTK_FILL, 0, 0);
    // Connected only after the button has joined its group, so setting up its first state does not
    // reach setProtocol.
    g_signal_connect(radio, "toggled", r.handler, record);
  }

  addLabel(window, mt, "AddressLabel", _("Address"), 2);
  GtkWidget *addressBox = gtk_hbox_new(FALSE, 5);
  registerWidget(window, "AddressHBox", addressBox);
  // Asks for a width of 158 pixels; -1 leaves the height to the contents.
  gtk_widget_set_size_request(addressBox, 158, -1);
  attachControl(mt, addressBox, 2);
  GtkWidget *addressEntry = gtk_entry_new();
  registerWidget(window, "AddressEntry", addressEntry);
  gtk_widget_set_tooltip_text(addressEntry, _("Address of mailbox"));
  // The entry takes the spare width, while the browse button beside it keeps its natural size.
  gtk_box_pack_start(GTK_BOX(addressBox), addressEntry, TRUE, TRUE, 0);
  GtkWidget *addressButton = gtk_button_new_with_label(_(" ... "));
  registerWidget(window, "AddressButton", addressButton);
  gtk_widget_set_tooltip_text(addressButton, _("Browse for file"));
  gtk_box_pack_start(GTK_BOX(addressBox), addressButton, FALSE, FALSE, 0);

  GtkWidget *userLabel = addLabel(window, mt, "UserLabel", _("User"), 3);
  GtkWidget *userEntry = gtk_entry_new();
  registerWidget(window, "UserEntry", userEntry);
  gtk_widget_set_tooltip_text(userEntry, _("User account name"));
  attachControl(mt, userEntry, 3);
  GtkWidget *passwordLabel = addLabel(window, mt, "PasswordLabel", _("Password"), 4);
  GtkWidget *passwordEntry = gtk_entry_new();
  // Hides the typed characters on screen only; gtk_entry_get_text still returns the real text to
  // the handler.
  gtk_entry_set_visibility(GTK_ENTRY(passwordEntry), FALSE);
  registerWidget(window, "PasswordEntry", passwordEntry);
  gtk_widget_set_tooltip_text(passwordEntry, _("User account password"));
  attachControl(mt, passwordEntry, 4);
  // Greyed to match the file protocol, whose radio button is active at first.
  // updateAccountSensitivity sets the state that fits the record.
  for (GtkWidget *w : {userLabel, userEntry, passwordLabel, passwordEntry})
    gtk_widget_set_sensitive(w, FALSE);

  // The options frame.
  GtkWidget *ot = addFrame(window, mainBox, "OptionsFrame", _("Options"), "OptionsTable", 9, 3);

  addLabel(window, ot, "PollTimeLabel", _("Poll time"), 0);
  // The limits hold for values set by the program too. A stored poll time of 5000 is shown as
  // 3600, and as the spin button's value changes on the way, on_PollTimeSpin_changed writes 3600
  // to the record.
  GtkWidget *pollSpin = addSpin(window, "PollTimeSpin", 5, 3600, _("Check mail every POLLTIME seconds"));
  attachControl(ot, pollSpin, 0);
  addLabel(window, ot, "PopTimeLabel", _("Pop time"), 1);
  GtkWidget *popSpin = addSpin(window, "PopTimeSpin", 2, 30, _("Display popup windows for POPTIME seconds"));
  attachControl(ot, popSpin, 1);

  addLabel(window, ot, "PopupGeometryLabel", _("Pop. geom."), 2);
  GtkWidget *geomBox = gtk_hbox_new(FALSE, 0);
  registerWidget(window, "PopupGeometryHBox", geomBox);
  attachControl(ot, geomBox, 2);
  GtkWidget *xLabel = gtk_label_new(_("X "));
  registerWidget(window, "PopupGeometryXLabel", xLabel);
  gtk_box_pack_start(GTK_BOX(geomBox), xLabel, FALSE, FALSE, 0);
  GtkWidget *xSpin = addSpin(window, "PopupGeometryXSpin", -1600, 1600,
                             _("X coordinate of the popup window (negative number refer to the right border of the screen)"));
  gtk_box_pack_start(GTK_BOX(geomBox), xSpin, TRUE, TRUE, 0);
  GtkWidget *yLabel = gtk_label_new(_("Y "));
  registerWidget(window, "PopupGeometryYLabel", yLabel);
  gtk_box_pack_start(GTK_BOX(geomBox), yLabel, FALSE, FALSE, 0);
  GtkWidget *ySpin = addSpin(window, "PopupGeometryYSpin", -1200, 1200,
                             _("Y coordinate of the popup window (negative number refer to the bottom border of the screen)"));
  gtk_box_pack_start(GTK_BOX(geomBox), ySpin, TRUE, TRUE, 0);

  // Row 3 of the table stays empty; the options start at row 4.
  addLabel(window, ot, "OptionsLabel", _("Options"), 4);
  // Two by two cells for the check buttons: popup and title above, sound and date below.
  GtkWidget *sub = gtk_table_new(2, 2, FALSE);
  registerWidget(window, "SubOptionsTable", sub);
  attachControl(ot, sub, 4);
  GtkWidget *noPopup = addCheck(window, sub, "OptionsNoPopupCheck", _("No popup"), 0, 0,
                                _("Check if you do not want popup when new mail has arrived"));
  GtkWidget *noTitle = addCheck(window, sub, "OptionsNoTitleCheck", _("No title"), 1, 0,
                                _("Check if you do not want title in popup window"));
  GtkWidget *noSound = addCheck(window, sub, "OptionsNoSoundCheck", _("No sound"), 0, 1,
                                _("Check if you do not want sound when new mail has arrived"));
  GtkWidget *noDate = addCheck(window, sub, "OptionsNoDateCheck", _("No date"), 1, 1,
                               _("Check if you do not want date in popup window"));

  addLabel(window, ot, "SoundLabel", _("Sound"), 5);
  GtkWidget *soundBox = gtk_hbox_new(FALSE, 0);
  registerWidget(window, "SoundHBox", soundBox);
  attachControl(ot, soundBox, 5);
  // The label is a placeholder until setSoundLabel puts the name of the record's sound file there.
  GtkWidget *soundButton = gtk_button_new_with_label(_("mail.wav"));
  registerWidget(window, "SoundButton", soundButton);
  gtk_widget_set_tooltip_text(soundButton, _("Sound to play when new mail has arrived"));
  gtk_box_pack_start(GTK_BOX(soundBox), soundButton, TRUE, TRUE, 0);
  GtkWidget *playButton = gtk_button_new_with_label(_("play"));
  registerWidget(window, "SoundPlayButton", playButton);
  gtk_widget_set_tooltip_text(playButton, _("Play current sound"));
  gtk_box_pack_start(GTK_BOX(soundBox), playButton, FALSE, FALSE, 0);

  addLabel(window, ot, "FontLabel", _("Popup Font"), 6);
  GtkWidget *fontButton = gtk_button_new_with_label(_("..."));
  registerWidget(window, "FontButton", fontButton);
  gtk_widget_set_tooltip_text(fontButton, _("Font to use in popup window"));
  attachControl(ot, fontButton, 6);

  addLabel(window, ot, "MailPixmapLabel", _("Mail pic"), 7);
  // The pictures are read from the record here and not in initializeMailbox, so the record's
  // picture names must be set before this window is created.
  GtkWidget *mailBox = addImageBox(window, record, "MailEventBox", "MailPixmapFrame", "MailPixmap",
                                   record->mailPixmap, _("Pixmap to use when new mail"));
  attachControl(ot, mailBox, 7);
  addLabel(window, ot, "NoMailPixmapLabel", _("No mail pic   "), 8);
  GtkWidget *noMailBox = addImageBox(window, record, "NoMailEventBox", "NoMailPixmapFrame", "NoMailPixmap",
                                     record->nomailPixmap, _("Pixmap to use when no mail"));
  attachControl(ot, noMailBox, 8);

  // The buttons.
  GtkWidget *buttons = gtk_hbox_new(FALSE, 0);
  registerWidget(window, "ConfirmationHBox", buttons);
  gtk_box_pack_start(GTK_BOX(mainBox), buttons, TRUE, FALSE, 0);
  GtkWidget *ok = gtk_button_new_with_label(_("OK"));
  registerWidget(window, "OkButton", ok);
  gtk_container_set_border_width(GTK_CONTAINER(ok), 3);
  GtkWidget *quit = gtk_button_new_with_label(_("  Quit   "));
  registerWidget(window, "QuitButton", quit);
  gtk_container_set_border_width(GTK_CONTAINER(quit), 3);
  // Packed from the end: OK, packed first, gets the far right, and Quit comes to its left.
  gtk_box_pack_end(GTK_BOX(buttons), ok, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(buttons), quit, FALSE, FALSE, 0);

  // Connected after the widgets got their default values, so building the window does not write
  // those defaults over the record.
  g_signal_connect(window, "delete_event", G_CALLBACK(on_Mailbox_delete), record);
  g_signal_connect(titleEntry, "changed", G_CALLBACK(on_TitleEntry_changed), record);
  g_signal_connect(userEntry, "changed", G_CALLBACK(on_UserEntry_changed), record);
  g_signal_connect(passwordEntry, "changed", G_CALLBACK(on_PasswordEntry_changed), record);
  g_signal_connect(addressEntry, "changed", G_CALLBACK(on_AddressEntry_changed), record);
  g_signal_connect(addressButton, "clicked", G_CALLBACK(on_AddressButton_clicked), record);
  // A spin button's own "changed" comes while its text is edited, before
  // its value follows: the value arrives with "value-changed".
  g_signal_connect(pollSpin, "value-changed", G_CALLBACK(on_PollTimeSpin_changed), record);
  g_signal_connect(popSpin, "value-changed", G_CALLBACK(on_PopTimeSpin_changed), record);
  g_signal_connect(xSpin, "value-changed", G_CALLBACK(on_PopupGeometryXSpin_changed), record);
  g_signal_connect(ySpin, "value-changed", G_CALLBACK(on_PopupGeometryYSpin_changed), record);
  g_signal_connect(noSound, "toggled", G_CALLBACK(on_OptionsNoSoundCheck_toggled), record);
  g_signal_connect(noPopup, "toggled", G_CALLBACK(on_OptionsNoPopupCheck_toggled), record);
  g_signal_connect(noTitle, "toggled", G_CALLBACK(on_OptionsNoTitleCheck_toggled), record);
  g_signal_connect(noDate, "toggled", G_CALLBACK(on_OptionsNoDateCheck_toggled), record);
  g_signal_connect(mailBox, "button_press_event", G_CALLBACK(on_MailEventBox_button_press_event), record);
  g_signal_connect(noMailBox, "button_press_event", G_CALLBACK(on_NoMailEventBox_button_press_event), record);
  g_signal_connect(fontButton, "clicked", G_CALLBACK(on_FontButton_clicked), record);
  g_signal_connect(soundButton, "clicked", G_CALLBACK(on_SoundButton_clicked), record);
  g_signal_connect(playButton, "clicked", G_CALLBACK(on_SoundPlayButton_clicked), record);
  g_signal_connect(ok, "clicked", G_CALLBACK(on_OkButton_clicked), record);
  g_signal_connect(quit, "clicked", G_CALLBACK(on_QuitButton_clicked), record);

  // Shows the contents but not the window itself, which stays hidden until something shows it.
  gtk_widget_show_all(mainBox);
  return window;
}

// Builds the font dialog without showing it; on_FontButton_clicked does that. It is hidden rather
// than destroyed when closed, so this one dialog is used again each time.
GtkWidget *create_FontSelectionDialog(MailboxRecord *record) {
  GtkWidget *dialog = gtk_font_selection_dialog_new(_("Select Font"));
  gtk_widget_set_name(dialog, "FontSelectionDialog");
  g_object_set_data(G_OBJECT(dialog), "FontSelectionDialog", dialog);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 4);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
  GtkFontSelectionDialog *fsd = GTK_FONT_SELECTION_DIALOG(dialog);
  // The buttons belong to the dialog, which already made them; the loop only gives them names and
  // handlers.
  const struct {
    GtkWidget *button;
    const char *name;
    GCallback handler;
  } buttons[] = {
      {gtk_font_selection_dialog_get_ok_button(fsd), "FontSelectionDialogOkButton", G_CALLBACK(on_FontSelectionDialogOkButton_clicked)},
      {gtk_font_selection_dialog_get_cancel_button(fsd), "FontSelectionDialogCancelButton", G_CALLBACK(on_FontSelectionDialogCancelButton_clicked)},
      {gtk_font_selection_dialog_get_apply_button(fsd), "FontSelectionDialogApplyButton", G_CALLBACK(on_FontSelectionDialogApplyButton_clicked)},
  };
  for (const auto &b : buttons) {
    registerWidget(dialog, b.name, b.button);
    gtk_widget_set_can_default(b.button, TRUE);
    gtk_widget_show(b.button);  // the toolkit hides Apply by default
    g_signal_connect(b.button, "clicked", b.handler, record);
  }
  g_signal_connect(dialog, "delete_event", G_CALLBACK(on_FontSelectionDialog_delete), record);
  return dialog;
}

// Builds the one file dialog shared by the address, the sound and the two pictures. It stays
// hidden until showChooser opens it with a mode.
GtkWidget *create_FileSelectionDialog(MailboxRecord *record) {
  GtkWidget *dialog = gtk_file_selection_new(_("Select File"));
  gtk_widget_set_name(dialog, "FileSelectionDialog");
  g_object_set_data(G_OBJECT(dialog), "FileSelectionDialog", dialog);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 10);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkFileSelection *fs = GTK_FILE_SELECTION(dialog);
  // GtkFileSelection offers its buttons as fields of the structure, so they are taken from there.
  registerWidget(dialog, "FileSelectionDialogOkButton", fs->ok_button);
  registerWidget(dialog, "FileSelectionDialogCancelButton", fs->cancel_button);
  gtk_widget_set_can_default(fs->ok_button, TRUE);
  gtk_widget_set_can_default(fs->cancel_button, TRUE);
  g_signal_connect(fs->ok_button, "clicked", G_CALLBACK(on_FileSelectionDialogOkButton_clicked), record);
  g_signal_connect(fs->cancel_button, "clicked", G_CALLBACK(on_FileSelectionDialogCancelButton_clicked), record);
  g_signal_connect(dialog, "delete_event", G_CALLBACK(on_FileSelectionDialog_delete), record);
  return dialog;
}

// Copies the record into the dialog's widgets. The properties window and the font dialog must both
// exist. The two pictures are not refreshed here.
void initializeMailbox(MailboxRecord *record) {
  GtkWidget *w = record->properties;
  // A counter, not a flag, so fillings can nest. Each increment needs its decrement: a return
  // between the two would leave the text handlers ignoring the user's edits from then on.
  dialogFilling++;
  setEntryText(record, "TitleEntry", record->title);
  // The protocol number is the index here, so the order must follow the PROTO_ values. This is not
  // the order in which the buttons are shown. With a wrong order another button would be
  // activated, and its handler would store that protocol in the record.
  static const char *const radioNames[] = {"ProtocolRadioFile", "ProtocolRadioPop3", "ProtocolRadioImap4",
                                           "ProtocolRadioMaildir", "ProtocolRadioMh"};
  // A protocol outside the list activates no button and leaves the present choice; the check also
  // keeps the index inside the array.
  if (record->protocol >= 0 && record->protocol < (int)G_N_ELEMENTS(radioNames))
    if (GtkWidget *radio = lookup_widget(w, radioNames[record->protocol]))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), TRUE);
  setEntryText(record, "AddressEntry", record->address);
  setEntryText(record, "UserEntry", record->user);
  setEntryText(record, "PasswordEntry", record->password);
  // The values are copied into the table before any widget is set. The spin handlers write to the
  // record even during filling, but cannot alter what is still to be shown.
  const struct {
    const char *name;
    int value;
  } spins[] = {
      {"PollTimeSpin", record->polltime}, {"PopTimeSpin", record->poptime},
      {"PopupGeometryXSpin", record->popupX}, {"PopupGeometryYSpin", record->popupY},
  };
  for (const auto &s : spins)
    if (GtkWidget *spin = lookup_widget(w, s.name))
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), s.value);
  const struct {
    const char *name;
    int value;
  } checks[] = {
      {"OptionsNoPopupCheck", record->noPopup}, {"OptionsNoTitleCheck", record->noTitle},
      {"OptionsNoDateCheck", record->noDate}, {"OptionsNoSoundCheck", record->noSound},
  };
  // Only the value 1 shows as ticked; any other number shows as not ticked.
  for (const auto &c : checks)
    if (GtkWidget *check = lookup_widget(w, c.name))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), c.value == 1);
  setSoundLabel(record);
  resetFontDialog(record);
  dialogFilling--;
  // Called directly, because "toggled" is emitted only on a change. With the file protocol on a
  // fresh dialog the button is already active, so no handler would have set the account fields.
  // The same holds for the sound widgets below.
  updateAccountSensitivity(record);
  updateSoundSensitivity(record);
}

// --- handlers

gboolean on_Mailbox_delete(GtkWidget *widget, GdkEvent *event, gpointer data) {
  (void)widget;
  (void)event;
  // Closing the window by its frame counts as OK and does not discard the edits.
  confirm(recordOf(data));
  // TRUE stops the default handling, which would destroy the window; it is only hidden and can be
  // shown again.
  return TRUE;
}

// Runs at each change of the title text. The popup is hidden first and rebuilt after the record
// holds the new title, then the label in the panel follows.
void on_TitleEntry_changed(GtkEditable *editable, gpointer data) {
  MailboxRecord *record = recordOf(data);
  if (dialogFilling)
    return;
  replaceString(&record->title, gtk_entry_get_text(GTK_ENTRY(editable)));
  hidePopup(record);
  startPollTimerIfStopped(record);
  rebuildPopup(record);
  // Looked up from the applet, not from the properties window: the dialog has a widget named
  // TitleLabel as well, which must keep its text.
  if (GtkWidget *label = lookup_widget(record->applet, "TitleLabel"))
    gtk_label_set_text(GTK_LABEL(label), gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_UserEntry_changed(GtkEditable *editable, gpointer data) {
  storeEntry(editable, &recordOf(data)->user);
}

// Makes the same filling test as storeEntry but does not use it, since the password is to go
// through replaceSecret instead of replaceString.
void on_PasswordEntry_changed(GtkEditable *editable, gpointer data) {
  if (dialogFilling)
    return;
  replaceSecret(&recordOf(data)->password, gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_AddressEntry_changed(GtkEditable *editable, gpointer data) {
  storeEntry(editable, &recordOf(data)->address);
}

void on_AddressButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  showChooser(recordOf(data), CHOOSER_ADDRESS);
}

// This and the other protocol handlers differ only in the constant they pass; setProtocol ignores
// the call from the button being switched off.
void on_ProtocolRadioFile_toggled(GtkToggleButton *button, gpointer data) {
  setProtocol(button, recordOf(data), PROTO_FILE);
}

void on_ProtocolRadioMaildir_toggled(GtkToggleButton *button, gpointer data) {
  setProtocol(button, recordOf(data), PROTO_MAILDIR);
}

void on_ProtocolRadioPop3_toggled(GtkToggleButton *button, gpointer data) {
  setProtocol(button, recordOf(data), PROTO_POP3);
}

void on_ProtocolRadioImap4_toggled(GtkToggleButton *button, gpointer data) {
  setProtocol(button, recordOf(data), PROTO_IMAP4);
}

void on_ProtocolRadioMh_toggled(GtkToggleButton *button, gpointer data) {
  setProtocol(button, recordOf(data), PROTO_MH);
}

// Does not test dialogFilling: while the dialog is filled it writes back the value just shown,
// already held to the spin button's range. The running timer is left alone until confirm.
void on_PollTimeSpin_changed(GtkSpinButton *spin, gpointer data) {
  recordOf(data)->polltime = gtk_spin_button_get_value_as_int(spin);
}

void on_PopTimeSpin_changed(GtkSpinButton *spin, gpointer data) {
  recordOf(data)->poptime = gtk_spin_button_get_value_as_int(spin);
}

// Only stores the number; unlike the title and date options, a new position does not rebuild the
// popup.
void on_PopupGeometryXSpin_changed(GtkSpinButton *spin, gpointer data) {
  recordOf(data)->popupX = gtk_spin_button_get_value_as_int(spin);
}

void on_PopupGeometryYSpin_changed(GtkSpinButton *spin, gpointer data) {
  recordOf(data)->popupY = gtk_spin_button_get_value_as_int(spin);
}

// Works during filling too, when it stores the value that was just read from the record. The sound
// widgets follow at once, so the flag has to be stored first.
void on_OptionsNoSoundCheck_toggled(GtkToggleButton *button, gpointer data) {
  MailboxRecord *record = recordOf(data);
  record->noSound = gtk_toggle_button_get_active(button) ? 1 : 0;
  updateSoundSensitivity(record);
}

void on_OptionsNoPopupCheck_toggled(GtkToggleButton *button, gpointer data) {
  recordOf(data)->noPopup = gtk_toggle_button_get_active(button) ? 1 : 0;
}

void on_OptionsNoTitleCheck_toggled(GtkToggleButton *button, gpointer data) {
  MailboxRecord *record = recordOf(data);
  record->noTitle = gtk_toggle_button_get_active(button) ? 1 : 0;
  // Filling the dialog may toggle this button without any edit by the user, and the popup need not
  // be rebuilt for that.
  if (!dialogFilling)
    rebuildPopup(record);
}

void on_OptionsNoDateCheck_toggled(GtkToggleButton *button, gpointer data) {
  MailboxRecord *record = recordOf(data);
  record->noDate = gtk_toggle_button_get_active(button) ? 1 : 0;
  if (!dialogFilling)
    rebuildPopup(record);
}

// Any mouse button opens the chooser, as the event is not examined. FALSE lets the event go on to
// other handlers.
gboolean on_MailEventBox_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data) {
  (void)widget;
  (void)event;
  showChooser(recordOf(data), CHOOSER_MAILPIXMAP);
  return FALSE;
}

gboolean on_NoMailEventBox_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data) {
  (void)widget;
  (void)event;
  showChooser(recordOf(data), CHOOSER_NOMAILPIXMAP);
  return FALSE;
}

void on_FontButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  MailboxRecord *record = recordOf(data);
  gtk_widget_show(record->fontDialog);
  gtk_window_present(GTK_WINDOW(record->fontDialog));
}

void on_SoundButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  showChooser(recordOf(data), CHOOSER_SOUND);
}

void on_SoundPlayButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  playSound(recordOf(data), true);
}

void on_OkButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  confirm(recordOf(data));
}

// Ends the applet without going through confirm, so polling is not restarted and no save is
// requested here.
void on_QuitButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  MailboxRecord *record = recordOf(data);
  // Both timers are stopped while the record still exists. Releasing it first would leave these
  // calls, and a timer that fires late, with a record that is gone.
  stopPollTimer(record);
  stopPopTimer(record);
  releaseRecord(record);
  applet_widget_gtk_main_quit();
}

void on_FontSelectionDialogOkButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  MailboxRecord *record = recordOf(data);
  // The order matters: resetFontDialog puts the record's font into the dialog, so calling it first
  // would overwrite the user's selection before takeFont could read it.
  takeFont(record);
  resetFontDialog(record);
  rebuildPopup(record);
  gtk_widget_hide(record->fontDialog);
}

// Leaves out takeFont, so the record keeps its font and the reset returns the dialog to it. The
// next opening then starts from the font in use, not from the rejected one.
void on_FontSelectionDialogCancelButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  MailboxRecord *record = recordOf(data);
  resetFontDialog(record);
  rebuildPopup(record);
  gtk_widget_hide(record->fontDialog);
}

// Apply does the same as OK, including hiding the dialog.
void on_FontSelectionDialogApplyButton_clicked(GtkButton *button, gpointer data) {
  on_FontSelectionDialogOkButton_clicked(button, data);
}

gboolean on_FontSelectionDialog_delete(GtkWidget *widget, GdkEvent *event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_hide(widget);
  // TRUE keeps GTK from destroying the dialog, to which record->fontDialog still points.
  return TRUE;
}

// Takes the chosen file to the place that showChooser noted in the mode. Each case works on the
// same copy of the path, which is freed once after the switch, so a case must break and not
// return.
void on_FileSelectionDialogOkButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  MailboxRecord *record = recordOf(data);
  const char *path = gtk_file_selection_get_filename(GTK_FILE_SELECTION(record->fileDialog));
  // The returned name sits in a buffer owned by GTK that a later call may overwrite, so a copy is
  // made. Null becomes an empty string, so the cases below need no test.
  char *chosen = g_strdup(path ? path : "");
  switch (record->fileSelectionMode) {
    case CHOOSER_SOUND:
      replaceString(&record->soundfile, chosen);
      // Reads the path from the record, so it must come after the line that stores it.
      setSoundLabel(record);
      break;
    case CHOOSER_ADDRESS:
      replaceString(&record->address, chosen);
      // Without this, on_AddressEntry_changed would store the display text over the file name just
      // saved, and a name that is not valid UTF-8 might no longer open.
      dialogFilling++;  // the entry shows it; the record keeps the bytes
      setEntryText(record, "AddressEntry", chosen);
      dialogFilling--;
      break;
    case CHOOSER_MAILPIXMAP:
      replaceImage(record, "MailPixmapFrame", "MailPixmap", chosen, &record->mailImage);
      break;
    case CHOOSER_NOMAILPIXMAP:
      replaceImage(record, "NoMailPixmapFrame", "NoMailPixmap", chosen, &record->nomailImage);
      break;
  }
  g_free(chosen);
  gtk_widget_hide(record->fileDialog);
}

void on_FileSelectionDialogCancelButton_clicked(GtkButton *button, gpointer data) {
  (void)button;
  // The record keeps its values. The mode stays as it was too, but showChooser sets it again
  // before the next use.
  gtk_widget_hide(recordOf(data)->fileDialog);
}

gboolean on_FileSelectionDialog_delete(GtkWidget *widget, GdkEvent *event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_hide(widget);
  // As with the font dialog, TRUE prevents the destruction, so that showChooser can open the same
  // dialog again.
  return TRUE;
}
