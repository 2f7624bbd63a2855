// The applet, its timers and popup, and the properties dialog, in this
// process under an X server of the test's own.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "applet-widget.h"
#include "orlet.h"
#include "support.h"

using orlet_test::PlayStub;
using orlet_test::TempDir;
using orlet_test::WarningLog;
using orlet_test::mboxMessage;
using orlet_test::readFile;
using orlet_test::waitFor;
using orlet_test::writeFile;

namespace {

const std::string kPixmaps = std::string(ORLET_SOURCE_DIR) + "/pixmaps";
// The spaces and the semicolon would break the name apart in a shell, so finding it whole in the
// player's log shows that it was passed as one argument.
const char *kSound = "/tmp/a sound; with spaces.wav";

// One stub serves the whole suite; SetUp clears its log so that a test sees only its own sounds.
PlayStub *play = nullptr;

// The sync makes the X server handle what was sent and deliver its answers. Handling events can
// cause further ones, hence five rounds with short pauses. That is about 10 ms in all, far less
// than the applet's timers of seconds, so a pump by itself does not wait for those.
void pump() {
  gdk_display_sync(gdk_display_get_default());
  for (int i = 0; i < 5; i++) {
    while (gtk_events_pending())
      gtk_main_iteration();
    g_usleep(2000);
  }
}

std::string labelText(MailboxRecord *record, const char *name) {
  return gtk_label_get_text(GTK_LABEL(lookup_widget(record->applet, name)));
}

// The pixbuf is borrowed, not referenced. Tests compare the pointer with the record's two images
// to see which one is shown.
GdkPixbuf *statusImage(MailboxRecord *record) {
  return gtk_image_get_pixbuf(GTK_IMAGE(lookup_widget(record->applet, "StatusPixmap")));
}

GtkWidget *dialogWidget(MailboxRecord *record, const char *name) {
  return lookup_widget(record->properties, name);
}

// Becomes null when the widget is destroyed (addresses may be reused).
struct Watch {
  // GObject sets ptr to null when the widget goes away, so destroyed() never has to touch the
  // widget itself.
  explicit Watch(GtkWidget *w) : widget(w) { g_object_add_weak_pointer(G_OBJECT(w), &ptr); }
  ~Watch() {
    // A widget that outlives the watch would otherwise write to ptr after this object is gone.
    // With ptr already null there is nothing left to unregister.
    if (ptr)
      g_object_remove_weak_pointer(G_OBJECT(ptr), &ptr);
  }
  bool destroyed() const { return ptr == nullptr; }
  GtkWidget *widget;
  // Members are initialised in the order of declaration, so widget must stay above ptr, which
  // copies it.
  gpointer ptr = widget;
};

bool visible(GtkWidget *w) {
  return gtk_widget_get_visible(w);
}

// Builds an event to hand straight to a handler. Everything except type and button is zero, so its
// window is null.
GdkEventButton button(int number, GdkEventType type = GDK_BUTTON_PRESS) {
  GdkEventButton ev{};
  ev.type = type;
  ev.button = (guint)number;
  return ev;
}

// The type is always an enter event, even where a test gives it to the leave handler; what varies
// between the tests' events is detail.
GdkEventCrossing crossing(GdkNotifyType detail) {
  GdkEventCrossing ev{};
  ev.type = GDK_ENTER_NOTIFY;
  ev.detail = detail;
  return ev;
}

class MailcheckGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { play = new PlayStub; }
  static void TearDownTestSuite() {
    delete play;
    play = nullptr;
  }
  void SetUp() override {
    // The settings are written below HOME, so this must come before start(); configFile() reads
    // them back from there.
    setenv("HOME", home.path().c_str(), 1);
    mbox = mail.file("mbox");
    std::string content;
    // Three messages, the second with an encoded subject, so that the popup test can check a
    // decoded cell.
    for (int i = 1; i <= 3; i++)
      content += mboxMessage("Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>",
                             i == 2 ? "=?ISO-8859-1?Q?R=E9sum=E9?=" : "Message " + std::to_string(i),
                             "Mon, " + std::to_string(i) + " Jan 2024 10:00:00 +0000");
    writeFile(mbox, content);
    mailcheck_reset_state();
    play->clear();
  }
  void TearDown() override {
    // A test that never called start() has no widgets, timers or images to clean up.
    if (!started)
      return;
    // The timers stop first, so that no callback runs on widgets that are being destroyed.
    stopPollTimer(&record);
    stopPopTimer(&record);
    for (GtkWidget *w : {record.properties, record.popup, record.fileDialog, record.fontDialog})
      if (w)
        gtk_widget_destroy(w);
    // After a removal by the panel the applet must not be destroyed a second time.
    if (record.applet && !APPLET_WIDGET(record.applet)->removed)
      gtk_widget_destroy(record.applet);
    // The record holds its own reference to each image, apart from those of the widgets.
    for (GdkPixbuf *p : {record.mailImage, record.nomailImage})
      if (p)
        g_object_unref(p);
    releaseRecord(&record);
    pump();
  }
  // Runs the applet as its main would, with the mbox file as mailbox, a poll time of 5 and a pop
  // time of 2. The extra options follow the common ones.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"orlet", "--protocol", "file", "--address", mbox,
                                      "--mailpix", kPixmaps + "/gnome-mail.xpm",
                                      "--nomailpix", kPixmaps + "/gnome-nomail.xpm",
                                      "--sndfile", kSound, "--polltime", "5", "--poptime", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    // argv points into the strings of args, so args must be complete by now and outlive the call.
    // The closing null is not counted in the argument count.
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    orlet_start((int)args.size(), argv.data(), &record);
    started = true;
    pump();
  }
  std::string configFile() {
    // privcfgpath has one extra character at each end, which substr cuts off: "/name/" becomes
    // "name", a file below .gnome.
    std::string name = APPLET_WIDGET(record.applet)->privcfgpath;
    return readFile(home.path() + "/.gnome/" + name.substr(1, name.size() - 2));
  }
  TempDir home, mail;
  std::string mbox;
  MailboxRecord record{};
  bool started = false;
  WarningLog log;
};

TEST_F(MailcheckGui, StartsInTheDialogAndPollsOnlyOnceConfirmed) {
  start({"--title", "Inbox-of-Ann"});
  EXPECT_TRUE(visible(record.properties));
  EXPECT_FALSE(visible(record.applet));
  // Filling the dialog started nothing and cut nothing.
  EXPECT_EQ(record.pollTimer, -1);
  EXPECT_EQ(record.popTimer, -1);
  // The entry holds only 8 characters, so it shows "Inbox-of". The record must keep the full
  // title: filling the dialog must not write the shortened text back.
  EXPECT_STREQ(record.title, "Inbox-of-Ann");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(dialogWidget(&record, "TitleEntry"))), "Inbox-of");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialogWidget(&record, "SoundButton"))),
               "a sound; with spaces.wav");
  // The mailbox is a local file, which needs no account, so the user entry is disabled.
  EXPECT_FALSE(gtk_widget_get_sensitive(dialogWidget(&record, "UserEntry")));
  GtkWidget *dialog = record.properties;
  int w = dialog->allocation.width, h = dialog->allocation.height;
  int x = 0, y = 0;
  gdk_window_get_origin(dialog->window, &x, &y);
  orlet_test::screenshot("mailcheck-properties", x, y, w, h);

  // OK swaps the dialog for the applet, starts polling and saves. It also sets noConfigure, so
  // that the saved settings no longer ask for the dialog.
  gtk_button_clicked(GTK_BUTTON(dialogWidget(&record, "OkButton")));
  pump();
  EXPECT_TRUE(visible(record.applet));
  EXPECT_FALSE(visible(record.properties));
  EXPECT_NE(record.pollTimer, -1);
  EXPECT_EQ(record.noConfigure, 1);
  std::string saved = configFile();
  EXPECT_NE(saved.find("noConfigure=1"), std::string::npos);
  EXPECT_NE(saved.find("title=Inbox-of-Ann"), std::string::npos);

  // POP3 leaves the switch as it was; closing the window is the same as OK.
  on_Applet_PropertiesMenu_selection(APPLET_WIDGET(record.applet), &record);
  EXPECT_EQ(record.pollTimer, -1);
  // The switch was set by the first OK and is cleared by hand here. With a file mailbox closing
  // would set it again; with POP3 it must remain 0.
  record.noConfigure = 0;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialogWidget(&record, "ProtocolRadioPop3")), TRUE);
  // TRUE tells GTK that the delete event is handled, which keeps the window from being destroyed
  // so that it can be opened again.
  EXPECT_TRUE(on_Mailbox_delete(record.properties, nullptr, &record));
  EXPECT_EQ(record.noConfigure, 0);
  EXPECT_NE(record.pollTimer, -1);
  EXPECT_NE(configFile().find("protocol=1"), std::string::npos);
}

TEST_F(MailcheckGui, NewMailShowsCountImageAndPopupThenHides) {
  start({"--noconfigure"});
  EXPECT_TRUE(visible(record.applet));
  EXPECT_NE(record.pollTimer, -1);
  EXPECT_EQ(labelText(&record, "MailNumberLabel"), "00");
  EXPECT_EQ(statusImage(&record), record.nomailImage);
  GtkWidget *applet = record.applet;
  orlet_test::screenshot("mailcheck-applet-nomail", 0, 0, applet->allocation.width, applet->allocation.height);

  EXPECT_FALSE(on_TimeoutPoll_event(&record));  // the tick removed its timer
  pump();
  // Polling rests while the popup is up; in its place the hide timer runs.
  EXPECT_EQ(record.pollTimer, -1);
  EXPECT_NE(record.popTimer, -1);
  EXPECT_EQ(record.popupShown, 1);
  EXPECT_TRUE(visible(record.popup));
  EXPECT_EQ(labelText(&record, "MailNumberLabel"), "03");
  EXPECT_EQ(statusImage(&record), record.mailImage);
  GtkCList *list = GTK_CLIST(lookup_widget(record.popup, "PopupList"));
  ASSERT_EQ(list->rows, 3);
  EXPECT_EQ(list->columns, 4);
  gchar *cell = nullptr;
  // Row 1 is the second message and column 2 its subject, after number and sender. The Latin-1
  // byte e9 has become the two bytes c3 a9.
  gtk_clist_get_text(list, 1, 2, &cell);
  EXPECT_STREQ(cell, "R\xc3\xa9sum\xc3\xa9");  // shown as UTF-8
  // -1, 0: at the top, one pixel off the right edge of the screen.
  int px = 0, py = 0;
  gdk_window_get_origin(record.popup->window, &px, &py);
  int pw = record.popup->allocation.width, ph = record.popup->allocation.height;
  EXPECT_EQ(px + pw, gdk_screen_width() - 1);
  EXPECT_EQ(py, 0);
  // The player runs beside the applet, so its log may fill only some time after the poll.
  ASSERT_TRUE(waitFor([] { return !play->log().empty(); }, 3000));
  EXPECT_EQ(play->log(), std::string(kSound) + "\n");  // one argument, no shell
  orlet_test::screenshot("mailcheck-applet-mail", 0, 0, applet->allocation.width, applet->allocation.height);
  orlet_test::screenshot("mailcheck-popup", px, py, pw, ph);

  // The hide timer runs for poptime, then polling resumes.
  ASSERT_TRUE(waitFor([this] { return record.popupShown == 0; }, 4000));
  EXPECT_FALSE(visible(record.popup));
  EXPECT_EQ(record.popTimer, -1);
  // Exactly one of the two timers runs again: the hide timer has ended and has started the poll
  // timer.
  EXPECT_NE(record.pollTimer, -1);
}

TEST_F(MailcheckGui, TimersAndPopupFollowTheMouse) {
  start({"--noconfigure", "--pop_geom", "0 -1"});
  GtkWidget *box = lookup_widget(record.applet, "AppletEventBox");
  // The checker is called directly, so it remembers the mail without opening the popup or playing
  // the sound.
  FILE_checkmail(&record);  // the mail is known: the click finds nothing new

  // A click checks now: mail that is not new still opens the popup, held
  // until the button is let go; no sound.
  GdkEventButton press = button(1), release = button(1, GDK_BUTTON_RELEASE);
  // FALSE lets GTK pass the press on to further handlers.
  EXPECT_FALSE(on_AppletEventBox_button_press_event(box, &press, &record));
  EXPECT_EQ(record.popupShown, 1);
  EXPECT_EQ(record.pollTimer, -1);
  EXPECT_EQ(record.popTimer, -1);
  pump();
  int px = -1, py = -1;
  gdk_window_get_origin(record.popup->window, &px, &py);
  // With "0 -1" the popup touches the left edge and ends one pixel above the bottom of the screen.
  EXPECT_EQ(px, 0);
  EXPECT_EQ(py + record.popup->allocation.height, gdk_screen_height() - 1);
  // Letting go starts the hide timer, which was held back while the button was down.
  on_AppletEventBox_button_release_event(box, &release, &record);
  EXPECT_NE(record.popTimer, -1);

  // Inside the popup it stays; moving over its own list is no leaving.
  GdkEventCrossing enter = crossing(GDK_NOTIFY_ANCESTOR), inferior = crossing(GDK_NOTIFY_INFERIOR);
  EXPECT_TRUE(on_Popup_enter_notify_event(record.popup, &enter, &record));
  EXPECT_EQ(record.popTimer, -1);
  EXPECT_TRUE(on_Popup_leave_notify_event(record.popup, &inferior, &record));
  EXPECT_EQ(record.popTimer, -1);
  // The detail is now an ancestor, which means the pointer really left, so the hide timer starts
  // again.
  EXPECT_TRUE(on_Popup_leave_notify_event(record.popup, &enter, &record));
  EXPECT_NE(record.popTimer, -1);

  // A double click's extra press is not another click.
  GdkEventButton twice = button(1, GDK_2BUTTON_PRESS);
  on_AppletEventBox_button_press_event(box, &twice, &record);
  EXPECT_EQ(record.popupShown, 1);

  // Button 1 on a shown popup hides it and polls again.
  on_AppletEventBox_button_press_event(box, &press, &record);
  EXPECT_EQ(record.popupShown, 0);
  EXPECT_EQ(record.popTimer, -1);
  EXPECT_NE(record.pollTimer, -1);

  // A press in the list hides it too.
  on_AppletEventBox_button_press_event(box, &press, &record);
  // The popup was hidden by the previous press, so this one opened it again.
  ASSERT_EQ(record.popupShown, 1);
  GtkWidget *list = lookup_widget(record.popup, "PopupList");
  // TRUE ends the handling of the press here, unlike the applet's own handler.
  EXPECT_TRUE(on_Popup_button_press_event(list, &press, &record));
  EXPECT_EQ(record.popupShown, 0);
  EXPECT_FALSE(visible(record.popup));
  EXPECT_NE(record.pollTimer, -1);

  // Another button: hide and restart polling.
  GdkEventButton third = button(3);
  // A different timer id shows that the old timer was replaced, not merely left running, so the
  // poll interval begins anew.
  int before = record.pollTimer;
  on_AppletEventBox_button_press_event(box, &third, &record);
  EXPECT_NE(record.pollTimer, -1);
  EXPECT_NE(record.pollTimer, before);
  EXPECT_TRUE(play->log().empty());

  // The properties item stops both timers.
  EXPECT_TRUE(applet_widget_panel_activate(APPLET_WIDGET(record.applet), "AppletPropertiesMenu"));
  EXPECT_TRUE(visible(record.properties));
  EXPECT_EQ(record.pollTimer, -1);
  EXPECT_EQ(record.popTimer, -1);
}

TEST_F(MailcheckGui, ResultsShowInCountAndImage) {
  start({"--noconfigure", "--nopopup", "--nodate"});
  EXPECT_TRUE(on_TimeoutPoll_event(&record));  // no popup: the timer goes on
  EXPECT_EQ(record.popupShown, 0);
  EXPECT_NE(record.pollTimer, -1);
  EXPECT_EQ(labelText(&record, "MailNumberLabel"), "03");
  // --nodate leaves number, sender and subject.
  EXPECT_EQ(GTK_CLIST(lookup_widget(record.popup, "PopupList"))->columns, 3);

  // A failed check shows "--" and keeps the image.
  unlink(mbox.c_str());
  // A failed check does not end polling: TRUE keeps the timer, so a mailbox that comes back is
  // found later.
  EXPECT_TRUE(on_TimeoutPoll_event(&record));
  EXPECT_EQ(labelText(&record, "MailNumberLabel"), "--");
  EXPECT_EQ(statusImage(&record), record.mailImage);

  std::string content;
  // 150 messages are more than the label's two digits can show, so it reads "++".
  for (int i = 0; i < 150; i++)
    content += mboxMessage("a@example.org", "s", "d");
  writeFile(mbox, content);
  EXPECT_EQ(refreshMailbox(&record), CHECK_NEW);
  EXPECT_EQ(labelText(&record, "MailNumberLabel"), "++");
  // An empty file is an empty mailbox, while the missing file above was an error.
  writeFile(mbox, "");
  EXPECT_EQ(refreshMailbox(&record), CHECK_EMPTY);
  EXPECT_EQ(labelText(&record, "MailNumberLabel"), "00");
  EXPECT_EQ(statusImage(&record), record.nomailImage);
  EXPECT_TRUE(play->log().empty());
}

TEST_F(MailcheckGui, DialogEditsTheRecord) {
  start({});
  struct Radio {
    const char *name;
    int protocol;
    // Whether the protocol logs in, and so whether the user and password fields are enabled.
    bool account;
  } radios[] = {{"ProtocolRadioImap4", PROTO_IMAP4, true}, {"ProtocolRadioMaildir", PROTO_MAILDIR, false},
                {"ProtocolRadioPop3", PROTO_POP3, true}, {"ProtocolRadioMh", PROTO_MH, false},
                {"ProtocolRadioFile", PROTO_FILE, false}};
  // A radio button signals only when its state changes. The file protocol is active at the start,
  // so it comes last, when choosing it is a change again.
  for (const Radio &r : radios) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialogWidget(&record, r.name)), TRUE);
    EXPECT_EQ(record.protocol, r.protocol) << r.name;
    for (const char *w : {"UserEntry", "UserLabel", "PasswordEntry", "PasswordLabel"})
      EXPECT_EQ(gtk_widget_get_sensitive(dialogWidget(&record, w)), r.account) << r.name << " " << w;
  }
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialogWidget(&record, "ProtocolRadioMaildir"))), "qmail");

  // No OK is needed: each edit goes into the record at once.
  gtk_entry_set_text(GTK_ENTRY(dialogWidget(&record, "UserEntry")), "ann");
  gtk_entry_set_text(GTK_ENTRY(dialogWidget(&record, "PasswordEntry")), "pw");
  gtk_entry_set_text(GTK_ENTRY(dialogWidget(&record, "AddressEntry")), "/var/mail/ann");
  EXPECT_STREQ(record.user, "ann");
  EXPECT_STREQ(record.password, "pw");
  EXPECT_STREQ(record.address, "/var/mail/ann");

  // The title: at most 8 characters; a change rebuilds the popup, renames
  // the applet and starts polling.
  Watch oldPopup(record.popup);
  GtkEditable *title = GTK_EDITABLE(dialogWidget(&record, "TitleEntry"));
  gtk_entry_set_text(GTK_ENTRY(title), "12345678");
  // The position is passed by address because GTK moves it past inserted text. The entry is
  // already full with 8 characters, so the ninth is dropped.
  int pos = 8;
  gtk_editable_insert_text(title, "9", 1, &pos);
  EXPECT_STREQ(record.title, "12345678");
  EXPECT_TRUE(oldPopup.destroyed());
  EXPECT_EQ(labelText(&record, "TitleLabel"), "12345678");
  EXPECT_NE(record.pollTimer, -1);

  // value is what is entered and stored what the record must hold after the spin button's limits:
  // 3 is raised to 5, 31 lowered to 30, -1700 raised to -1600, and 40 stays.
  struct Spin {
    const char *name;
    int value, stored;
    int MailboxRecord::*field;
  } spins[] = {{"PollTimeSpin", 3, 5, &MailboxRecord::polltime}, {"PopTimeSpin", 31, 30, &MailboxRecord::poptime},
               {"PopupGeometryXSpin", -1700, -1600, &MailboxRecord::popupX},
               {"PopupGeometryYSpin", 40, 40, &MailboxRecord::popupY}};
  for (const Spin &s : spins) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(dialogWidget(&record, s.name)), s.value);
    EXPECT_EQ(record.*s.field, s.stored) << s.name;
  }

  // Dropping the title or the date changes the popup's layout, so it is built anew; the other two
  // options leave the existing popup alone.
  struct Check {
    const char *name;
    int MailboxRecord::*field;
    bool rebuilds;
  } checks[] = {{"OptionsNoPopupCheck", &MailboxRecord::noPopup, false},
                {"OptionsNoTitleCheck", &MailboxRecord::noTitle, true},
                {"OptionsNoDateCheck", &MailboxRecord::noDate, true},
                {"OptionsNoSoundCheck", &MailboxRecord::noSound, false}};
  for (const Check &c : checks) {
    // A new watch for each option, since the one before may have replaced the popup.
    Watch popup(record.popup);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialogWidget(&record, c.name)), TRUE);
    EXPECT_EQ(record.*c.field, 1) << c.name;
    EXPECT_EQ(popup.destroyed(), c.rebuilds) << c.name;
  }
  // The rebuilt popup has no date heading at all, rather than a hidden one.
  EXPECT_EQ(lookup_widget(record.popup, "PopupListDate"), nullptr);
  for (const char *w : {"SoundLabel", "SoundButton", "SoundPlayButton"})
    EXPECT_FALSE(gtk_widget_get_sensitive(dialogWidget(&record, w))) << w;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialogWidget(&record, "OptionsNoSoundCheck")), FALSE);
  EXPECT_TRUE(gtk_widget_get_sensitive(dialogWidget(&record, "SoundPlayButton")));

  // The play button waits for the player.
  gtk_button_clicked(GTK_BUTTON(dialogWidget(&record, "SoundPlayButton")));
  EXPECT_EQ(play->log(), std::string(kSound) + "\n");
}

TEST_F(MailcheckGui, FileAndFontChoosers) {
  start({});
  // All four openers share this one dialog. What OK changes depends on which of them opened it, so
  // each is opened and confirmed in turn.
  GtkFileSelection *fs = GTK_FILE_SELECTION(record.fileDialog);
  std::string other = mail.file("other.xpm");
  writeFile(other, readFile(kPixmaps + "/gnome-nomail.xpm"));
  writeFile(mail.file("bell.wav"), "RIFF");
  writeFile(mail.file("mbox2"), "");
  struct Mode {
    const char *opener;
    std::string path;
  } modes[] = {{"SoundButton", mail.file("bell.wav")}, {"AddressButton", mail.file("mbox2")},
               {"MailEventBox", other}, {"NoMailEventBox", other}};
  GdkPixbuf *mailImage = record.mailImage, *nomailImage = record.nomailImage;
  // Copied into a string, so that the comparison below does not depend on the record's own buffer.
  std::string mailPixmap = record.mailPixmap;
  for (const Mode &m : modes) {
    GtkWidget *opener = dialogWidget(&record, m.opener);
    if (GTK_IS_BUTTON(opener)) {
      gtk_button_clicked(GTK_BUTTON(opener));
    } else {
      GdkEventButton press = button(1);
      // The image boxes are not buttons, so their handlers are called directly. The first letter
      // tells "MailEventBox" from "NoMailEventBox".
      EXPECT_FALSE(m.opener[0] == 'M' ? on_MailEventBox_button_press_event(opener, &press, &record)
                                      : on_NoMailEventBox_button_press_event(opener, &press, &record));
    }
    EXPECT_TRUE(visible(record.fileDialog));
    gtk_file_selection_set_filename(fs, m.path.c_str());
    gtk_button_clicked(GTK_BUTTON(lookup_widget(record.fileDialog, "FileSelectionDialogOkButton")));
    EXPECT_FALSE(visible(record.fileDialog));
  }
  EXPECT_EQ(std::string(record.soundfile), mail.file("bell.wav"));
  // The button shows only the last part of the path, while the record keeps all of it.
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialogWidget(&record, "SoundButton"))), "bell.wav");
  EXPECT_EQ(std::string(record.address), mail.file("mbox2"));
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(dialogWidget(&record, "AddressEntry")))), mail.file("mbox2"));
  // The images change for this run; the settings still name the old files.
  EXPECT_NE(record.mailImage, mailImage);
  EXPECT_NE(record.nomailImage, nomailImage);
  EXPECT_EQ(std::string(record.mailPixmap), mailPixmap);

  // Font: OK takes the dialog's font and rebuilds the popup.
  GtkFontSelectionDialog *fsd = GTK_FONT_SELECTION_DIALOG(record.fontDialog);
  gtk_button_clicked(GTK_BUTTON(dialogWidget(&record, "FontButton")));
  EXPECT_TRUE(visible(record.fontDialog));
  gtk_font_selection_dialog_set_font_name(fsd, "Sans Bold 14");
  // Set after the dialog has opened, so that a destroyed popup can only be the work of OK.
  Watch popup(record.popup);
  gtk_button_clicked(GTK_BUTTON(lookup_widget(record.fontDialog, "FontSelectionDialogOkButton")));
  EXPECT_FALSE(visible(record.fontDialog));
  EXPECT_TRUE(popup.destroyed());
  // The caller owns the returned string and frees it with g_free.
  char *chosen = fontToPango(record.font);
  EXPECT_STREQ(chosen, "Sans Bold 14");
  g_free(chosen);
  // Cancel sets the dialog back.
  gtk_font_selection_dialog_set_font_name(fsd, "Serif 20");
  gtk_button_clicked(GTK_BUTTON(lookup_widget(record.fontDialog, "FontSelectionDialogCancelButton")));
  // Cancel must bring back the font last confirmed, not merely hide the dialog, or the next OK
  // would take over the abandoned choice.
  gchar *now = gtk_font_selection_dialog_get_font_name(fsd);
  EXPECT_STREQ(now, "Sans Bold 14");
  g_free(now);
  EXPECT_STREQ(record.font, "Sans Bold 14");
}

// These helpers need no applet, so start() is not called and TearDown has nothing to undo.
TEST_F(MailcheckGui, FontNamesAndImages) {
  // An X font name gives its size in tenths of a point or in pixels: 100 becomes "10" and 14
  // becomes "14px". A name already in Pango's form passes unchanged, and a malformed or empty one
  // gives null, which g_free accepts.
  struct {
    const char *font;
    const char *pango;
  } fonts[] = {{"-adobe-times-medium-r-normal-*-*-100-*-*-p-*-iso8859-1", "Times 10"},
               {"-misc-fixed-bold-i-normal-*-14-*-*-*-c-*-iso8859-1", "Fixed Bold Italic 14px"},
               {"Sans 12", "Sans 12"},
               {"-not-an-x-font", nullptr},
               {"", nullptr}};
  for (const auto &f : fonts) {
    char *p = fontToPango(f.font);
    EXPECT_STREQ(p, f.pango) << f.font;
    g_free(p);
  }
  EXPECT_STREQ(lastPathComponent("/a/b/c.wav"), "c.wav");
  EXPECT_STREQ(lastPathComponent("plain"), "plain");
  // Nothing follows the final slash, so the result is an empty string, not "dir".
  EXPECT_STREQ(lastPathComponent("dir/"), "");

  TempDir dir;
  writeFile(dir.file("found.xpm"), readFile(kPixmaps + "/gnome-mail.xpm"));
  writeFile(dir.file("broken.xpm"), "not an image\n");
  add_pixmap_directory(dir.path().c_str());
  add_pixmap_directory("");
  // The real image is 40 pixels wide. An empty, missing or broken name still gives a usable image,
  // 1 pixel wide, so callers get a widget in each case; only the last two also log a warning.
  struct {
    const char *file;
    std::string warning;
    int width;
  } images[] = {{"found.xpm", "", 40},
                {"", "", 1},
                {"missing.xpm", "Couldn't find pixmap file: missing.xpm", 1},
                {"broken.xpm", "Error loading pixmap file: " + dir.file("broken.xpm"), 1}};
  for (const auto &i : images) {
    // Cleared for each file, so that a warning can only come from the current one.
    log.clear();
    GtkWidget *image = create_pixmap(nullptr, i.file);
    // A new widget has only a floating reference. Taking it over keeps the image alive through the
    // destroy call until the unref.
    g_object_ref_sink(image);
    GdkPixbuf *pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(image));
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), i.width) << i.file;
    if (i.warning.empty())
      EXPECT_TRUE(log.messages().empty()) << i.file;
    else
      EXPECT_TRUE(log.contains(i.warning)) << i.file;
    gtk_widget_destroy(image);
    g_object_unref(image);
  }
  // An absolute name is found through the empty directory name.
  GtkWidget *image = create_pixmap(nullptr, dir.file("found.xpm").c_str());
  g_object_ref_sink(image);
  EXPECT_EQ(gdk_pixbuf_get_width(gtk_image_get_pixbuf(GTK_IMAGE(image))), 40);
  g_object_unref(image);
}

TEST_F(MailcheckGui, RealClickOpensThePopup) {
  start({"--noconfigure"});
  GtkWidget *box = lookup_widget(record.applet, "AppletEventBox");
  // A simulated click goes through the X server and needs a window that is really on the screen.
  ASSERT_TRUE(waitFor([box] { return box->window && gdk_window_is_viewable(box->window); }, 2000));
  gdk_test_simulate_button(box->window, 5, 5, 1, (GdkModifierType)0, GDK_BUTTON_PRESS);
  // The event comes back through the main loop, so the test waits for its effect. The release is
  // sent only once the popup is open, as with a held button.
  ASSERT_TRUE(waitFor([this] { return record.popupShown == 1; }, 2000));
  gdk_test_simulate_button(box->window, 5, 5, 1, (GdkModifierType)0, GDK_BUTTON_RELEASE);
  ASSERT_TRUE(waitFor([this] { return record.popTimer != -1; }, 2000));
  EXPECT_TRUE(visible(record.popup));
  // The panel's button: the applet's menu with its two items.
  gdk_test_simulate_button(box->window, 5, 5, 3, (GdkModifierType)0, GDK_BUTTON_PRESS);
  GtkWidget *menu = APPLET_WIDGET(record.applet)->menu;
  // The menu may appear only with the click, so each round reads the pointer again; the capture by
  // reference leaves the final value for the lines below.
  ASSERT_TRUE(waitFor([&menu, this] { return (menu = APPLET_WIDGET(record.applet)->menu) && visible(menu); }, 2000));
  GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Properties...");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->next->data)), "About...");
  // Only the list is freed; the items belong to the menu.
  g_list_free(items);
  gtk_menu_popdown(GTK_MENU(menu));
}

TEST_F(MailcheckGui, AboutBox) {
  start({"--noconfigure"});
  EXPECT_TRUE(applet_widget_panel_activate(APPLET_WIDGET(record.applet), "AppletAboutMenu"));
  // The record keeps no pointer to the about box, so it is looked for among the program's
  // top-level windows.
  GtkWidget *about = nullptr;
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next)
    if (GTK_IS_ABOUT_DIALOG(l->data) && visible(GTK_WIDGET(l->data)))
      about = GTK_WIDGET(l->data);
  g_list_free(tops);
  ASSERT_NE(about, nullptr);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "orlet applet");
  std::string comments = gtk_about_dialog_get_comments(GTK_ABOUT_DIALOG(about));
  EXPECT_NE(comments.find(". Check mail periodically and display headers when new mail has arrived."),
            std::string::npos);
  // TearDown does not know this window, so the test destroys it itself.
  gtk_widget_destroy(about);
}

// Last: removing the applet ends the main loop for good.
TEST_F(MailcheckGui, RemovedByThePanel) {
  start({"--noconfigure"});
  // Polling already runs because of --noconfigure. With the hide timer started as well, the
  // removal has both timers to stop.
  startPopTimer(&record);
  applet_widget_panel_remove(APPLET_WIDGET(record.applet));
  // Nothing polls the released record any more.
  EXPECT_EQ(record.pollTimer, -1);
  EXPECT_EQ(record.popTimer, -1);
  EXPECT_EQ(record.title, nullptr);
  EXPECT_EQ(record.address, nullptr);
  EXPECT_TRUE(applet_widget_quit_requested());
  // The removal has already disposed of the applet, so TearDown must not look at the old pointer.
  record.applet = nullptr;
}

}  // namespace
