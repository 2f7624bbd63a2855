// orlet: a panel applet that watches one mailbox.
#pragma once

#include <libintl.h>
#include <time.h>

#include <gtk/gtk.h>

#define _(text) gettext(text)
#define N_(text) (text)

#ifndef ORLET_VERSION
#define ORLET_VERSION "1.0"
#endif
#ifndef ORLET_SHARE_DIR
#define ORLET_SHARE_DIR "/usr/share"
#endif

enum {
  PROTO_FILE = 0,
  PROTO_POP3 = 1,
  PROTO_IMAP4 = 2,
  PROTO_MAILDIR = 3,
  PROTO_MH = 4
};

enum {
  CHECK_ERROR = -1,
  CHECK_NEW = 0,
  CHECK_UNCHANGED = 1,
  CHECK_EMPTY = 2
};

enum {
  CHOOSER_SOUND = 0,
  CHOOSER_ADDRESS = 1,
  CHOOSER_MAILPIXMAP = 2,
  CHOOSER_NOMAILPIXMAP = 3
};

#define MAX_HEADERS 100
#define HEADER_VALUE_MAX 254  // characters of header text kept per value
#define POPUP_UNSET (-16000)

// One row of the popup: number ("%.2d"), from, subject, date. Empty when
// the strings are absent. The strings are ISO-8859 bytes as decoded.
struct HeaderRow {
  char *number;
  char *from;
  char *subject;
  char *date;
};

// Everything the applet knows. A string field is unset while null, an
// integer while -1 (the popup coordinates: POPUP_UNSET). Strings are heap
// copies owned by the record (malloc/free).
struct MailboxRecord {
  char *title;
  int protocol;
  char *address;
  char *user;
  char *password;
  int polltime;
  int poptime;
  int popupX;
  int popupY;
  int noPopup;
  int noTitle;
  int noDate;
  int noSound;
  int noConfigure;
  char *soundfile;
  char *font;
  char *mailPixmap;
  char *nomailPixmap;

  HeaderRow headers[MAX_HEADERS];
  int count;
  int popupShown;
  int fileSelectionMode;
  int pollTimer;  // timer tag, -1 when none
  int popTimer;

  GtkWidget *applet;
  GtkWidget *properties;
  GtkWidget *popup;
  GtkWidget *fileDialog;
  GtkWidget *fontDialog;
  GdkPixbuf *mailImage;
  GdkPixbuf *nomailImage;
};

// --- settings, options and session
void initializeRecord(MailboxRecord *record);
void parseCommandLine(int argc, char **argv, MailboxRecord *record);
void setDefaultParameters(MailboxRecord *record);
void gnome_load_session(MailboxRecord *record);
gint gnome_save_session(GtkWidget *applet, const char *privcfgpath,
                        const char *globcfgpath, gpointer data);
void initializeMailbox(MailboxRecord *record);
// Frees the record's strings, the header rows and the decoder's buffer.
void releaseRecord(MailboxRecord *record);

// The command-line values before they are checked (flags and integers -1
// when absent, strings null). parseCommandLine fills one through the
// applet library; storeCommandLine checks it into the record.
struct CommandLine {
  char *protocol;
  char *address;
  int polltime;
  int poptime;
  char *popGeom;
  char *title;
  int noSound;
  char *soundfile;
  char *mailPixmap;
  char *nomailPixmap;
  int noPopup;
  int noTitle;
  int noDate;
  char *font;
  int noConfigure;
};
// Fills the 15-row option table (plus its end row) with pointers into cl.
struct poptOption;
void buildOptionTable(CommandLine *cl, struct poptOption table[16]);
void initCommandLine(CommandLine *cl);
void freeCommandLine(CommandLine *cl);
// Returns 0, or -1 when the protocol word is unknown (nothing stored).
int storeCommandLine(const CommandLine *cl, MailboxRecord *record);
// Loads the saved keys under the prefix into unset fields.
void loadSessionKeys(MailboxRecord *record, const char *prefix);

// --- helpers shared by the checkers
void orlet_warning(const char *format, ...) G_GNUC_PRINTF(1, 2);
char *orlet_strdup(const char *text);
void replaceString(char **field, const char *text);
// The same for the password: the old text is wiped before it is freed.
void replaceSecret(char **field, const char *text);
void releaseHeaders(MailboxRecord *record);
// Appends a row from the three raw values (decoded here). FALSE when full.
bool appendHeaderRow(MailboxRecord *record, int *rows, const char *from,
                     const char *subject, const char *date);
// Default header values, and setting one from header text (cut).
struct HeaderValues {
  char from[HEADER_VALUE_MAX + 1];
  char subject[HEADER_VALUE_MAX + 1];
  char date[HEADER_VALUE_MAX + 1];
};
void resetHeaderValues(HeaderValues *v);
void setHeaderValue(char *value, const char *text);

// --- local mailboxes
int FILE_checkmail(MailboxRecord *record);
int FILE_getheaders(MailboxRecord *record);
int MAILDIR_checkmail(MailboxRecord *record);
int MAILDIR_getheaders(MailboxRecord *record);
int MH_checkmail(MailboxRecord *record);
int MH_getheaders(MailboxRecord *record);

// --- header decoding
// Decodes RFC 2047 words of the ISO-8859 sets up to the end of the text or
// its first line feed. The result lives in the decoder's buffer until the
// next call.
char *parse_ISO_8859(const char *text);
void parse_ISO_8859_release(void);
int parse_base64(const char *encoded, int length, char *output);

// --- network mailboxes
int POP3_checkmail(MailboxRecord *record);
int POP3_getheaders(MailboxRecord *record);
int IMAP4_checkmail(MailboxRecord *record);
int IMAP4_getheaders(MailboxRecord *record);
int socket_open(const char *host, int port);
int socket_write(int fd, const char *text);
char *socket_read(int fd);
void socket_close(int fd);
// The servers' ports; tests point them at their own servers.
extern int pop3_port;
extern int imap4_port;
// Seconds a reply may take before the dialogue fails (0: no limit).
extern int socket_timeout;

// Forgets what the checkers saw at their previous calls (tests).
void mailcheck_reset_state(void);

// --- the applet, timers and popup
GtkWidget *create_Applet(MailboxRecord *record, int orientation);
GtkWidget *create_Popup(MailboxRecord *record);
GtkWidget *lookup_widget(GtkWidget *widget, const gchar *name);
// Names the widget and registers it on its top-level for lookup_widget.
void registerWidget(GtkWidget *top, const char *name, GtkWidget *widget);
// Loads an image file; null after a warning when it cannot be read.
GdkPixbuf *loadImage(const char *path);
// A program run from its build tree: images not installed are taken from
// this directory.
void useOwnImages(const char *directory);
void add_pixmap_directory(const gchar *directory);
GtkWidget *create_pixmap(GtkWidget *widget, const gchar *filename);
gchar *check_file_exists(const gchar *directory, const gchar *filename);

gboolean on_TimeoutPoll_event(gpointer data);
gboolean on_TimeoutPop_event(gpointer data);
gboolean on_AppletEventBox_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data);
gboolean on_AppletEventBox_button_release_event(GtkWidget *widget, GdkEventButton *event, gpointer data);
gboolean on_Popup_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data);
gboolean on_Popup_enter_notify_event(GtkWidget *widget, GdkEventCrossing *event, gpointer data);
gboolean on_Popup_leave_notify_event(GtkWidget *widget, GdkEventCrossing *event, gpointer data);
struct AppletWidget;
void on_Applet_PropertiesMenu_selection(AppletWidget *applet, gpointer data);
void on_Applet_AboutMenu_selection(AppletWidget *applet, gpointer data);
void on_Applet_remove_event(GtkContainer *applet, GtkWidget *child, gpointer data);
void on_Applet_change_orient(GtkWidget *applet, int orient, gpointer data);

// Checks now and updates the count, image and list; returns the result.
int refreshMailbox(MailboxRecord *record);
void startPollTimer(MailboxRecord *record);        // (re)starts it
void startPollTimerIfStopped(MailboxRecord *record);
void stopPollTimer(MailboxRecord *record);
void startPopTimer(MailboxRecord *record);
void stopPopTimer(MailboxRecord *record);
void showPopup(MailboxRecord *record);
void hidePopup(MailboxRecord *record);
// Hides, destroys and rebuilds the popup (popupShown 0).
void rebuildPopup(MailboxRecord *record);
// Starts "play" with the sound file; waits for it when asked.
void playSound(MailboxRecord *record, bool wait);
// Applies a font name (an X font name or a Pango name) to a widget; FALSE
// when it cannot be read as a font.
bool setWidgetFont(GtkWidget *widget, const char *font);
// The font name as Pango understands it, or null (g_free).
char *fontToPango(const char *font);
// Text of the record made fit for the toolkit (UTF-8), g_free.
char *toDisplayText(const char *text);
// The basename rule of the sound button: text after the last '/'.
const char *lastPathComponent(const char *path);

// --- the properties dialog
GtkWidget *create_Mailbox(MailboxRecord *record);
GtkWidget *create_FontSelectionDialog(MailboxRecord *record);
GtkWidget *create_FileSelectionDialog(MailboxRecord *record);
void resetFontDialog(MailboxRecord *record);
// The protocol's sensitivity of the account widgets.
void updateAccountSensitivity(MailboxRecord *record);

gboolean on_Mailbox_delete(GtkWidget *widget, GdkEvent *event, gpointer data);
void on_TitleEntry_changed(GtkEditable *editable, gpointer data);
void on_UserEntry_changed(GtkEditable *editable, gpointer data);
void on_PasswordEntry_changed(GtkEditable *editable, gpointer data);
void on_AddressEntry_changed(GtkEditable *editable, gpointer data);
void on_AddressButton_clicked(GtkButton *button, gpointer data);
void on_ProtocolRadioFile_toggled(GtkToggleButton *button, gpointer data);
void on_ProtocolRadioMaildir_toggled(GtkToggleButton *button, gpointer data);
void on_ProtocolRadioPop3_toggled(GtkToggleButton *button, gpointer data);
void on_ProtocolRadioImap4_toggled(GtkToggleButton *button, gpointer data);
void on_ProtocolRadioMh_toggled(GtkToggleButton *button, gpointer data);
void on_PollTimeSpin_changed(GtkSpinButton *spin, gpointer data);
void on_PopTimeSpin_changed(GtkSpinButton *spin, gpointer data);
void on_PopupGeometryXSpin_changed(GtkSpinButton *spin, gpointer data);
void on_PopupGeometryYSpin_changed(GtkSpinButton *spin, gpointer data);
void on_OptionsNoSoundCheck_toggled(GtkToggleButton *button, gpointer data);
void on_OptionsNoPopupCheck_toggled(GtkToggleButton *button, gpointer data);
void on_OptionsNoTitleCheck_toggled(GtkToggleButton *button, gpointer data);
void on_OptionsNoDateCheck_toggled(GtkToggleButton *button, gpointer data);
gboolean on_MailEventBox_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data);
gboolean on_NoMailEventBox_button_press_event(GtkWidget *widget, GdkEventButton *event, gpointer data);
void on_FontButton_clicked(GtkButton *button, gpointer data);
void on_SoundButton_clicked(GtkButton *button, gpointer data);
void on_SoundPlayButton_clicked(GtkButton *button, gpointer data);
void on_OkButton_clicked(GtkButton *button, gpointer data);
void on_QuitButton_clicked(GtkButton *button, gpointer data);
void on_FontSelectionDialogOkButton_clicked(GtkButton *button, gpointer data);
void on_FontSelectionDialogCancelButton_clicked(GtkButton *button, gpointer data);
void on_FontSelectionDialogApplyButton_clicked(GtkButton *button, gpointer data);
gboolean on_FontSelectionDialog_delete(GtkWidget *widget, GdkEvent *event, gpointer data);
void on_FileSelectionDialogOkButton_clicked(GtkButton *button, gpointer data);
void on_FileSelectionDialogCancelButton_clicked(GtkButton *button, gpointer data);
gboolean on_FileSelectionDialog_delete(GtkWidget *widget, GdkEvent *event, gpointer data);

// --- start-up (main's steps 1 to 8, without the main loop)
void orlet_start(int argc, char **argv, MailboxRecord *record);
