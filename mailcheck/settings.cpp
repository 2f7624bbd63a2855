// Settings: the command line, the saved session and the built-in
// defaults, merged in that order into the one MailboxRecord.

#include <locale.h>
#include <popt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "applet-widget.h"
#include "gnome-config.h"
#include "orlet.h"

// Fills one MailboxRecord in layers, where each layer touches only fields still carrying an unset
// marker: null for text, -1 for numbers, POPUP_UNSET for the popup position. initializeRecord
// plants the markers, storeCommandLine writes the given options, loadSessionKeys fills gaps from
// the saved session, and setDefaultParameters fills the rest. The first source to set a field
// therefore wins, and running the steps in another order changes the result. gnome_save_session
// later writes the merged record back, and releaseRecord frees its strings.
#define ORLET_LOCALE_DIR ORLET_SHARE_DIR "/locale"
#define DEFAULT_FONT "-adobe-times-medium-r-normal-*-*-100-*-*-p-*-iso8859-1"

namespace {

// Matching is exact and case-sensitive, so "pop3" is found while "POP3" ends as an unknown
// protocol.
const struct {
  const char *word;
  int code;
} protocolWords[] = {
    {"file", PROTO_FILE}, {"pop3", PROTO_POP3}, {"imap4", PROTO_IMAP4},
    {"maildir", PROTO_MAILDIR}, {"mh", PROTO_MH},
};

// One saved key. Numbers read back are checked against the ranges the
// options and the dialog allow, so that a hand-edited 0 cannot become a
// poll every 0 ms.
struct SessionKey {
  const char *load;  // the lookup, with its default text
  // True selects the private configuration calls for this key.
  bool priv;
  // One of text and number is set and the other is null; the loader tests text first to tell which
  // kind of row it has.
  char *MailboxRecord::*text;
  int MailboxRecord::*number;
  // Both bounds are inclusive and apply to numbers only; text rows carry 0, 0.
  int low, high;
};

// The key is repeated as its own default, giving "options/user=user". That default never reaches
// the record, because the loader drops values that the library reports as defaulted.
#define STR(k, f, p) {"options/" k "=" k, p, &MailboxRecord::f, nullptr, 0, 0}
#define NUM(k, f, lo, hi) {"options/" k "=0", false, nullptr, &MailboxRecord::f, lo, hi}

// In the order of loading.
const SessionKey loadKeys[] = {
    STR("address", address, true),
    STR("user", user, true),
    STR("password", password, true),
    {"options/title=mail", false, &MailboxRecord::title, nullptr, 0, 0},
    NUM("protocol", protocol, PROTO_FILE, PROTO_MH),
    NUM("polltime", polltime, 5, 3600),
    NUM("poptime", poptime, 2, 30),
    NUM("popupX", popupX, -1600, 1600),
    NUM("popupY", popupY, -1200, 1200),
    NUM("noDate", noDate, 0, 1),
    NUM("noPopup", noPopup, 0, 1),
    NUM("noSound", noSound, 0, 1),
    NUM("noTitle", noTitle, 0, 1),
    NUM("noConfigure", noConfigure, 0, 1),
    STR("soundfile", soundfile, false),
    STR("font", font, false),
    STR("mailPixmap", mailPixmap, false),
    STR("nomailPixmap", nomailPixmap, false),
};

#undef STR
#undef NUM

// In the order of saving; the password is never written.
const struct {
  // Written keys have no "=default" part, unlike the lookups in loadKeys.
  const char *key;
  bool priv;
  char *MailboxRecord::*text;
  int MailboxRecord::*number;
} saveKeys[] = {
    {"options/address", true, &MailboxRecord::address, nullptr},
    {"options/user", true, &MailboxRecord::user, nullptr},
    {"options/protocol", false, nullptr, &MailboxRecord::protocol},
    {"options/title", false, &MailboxRecord::title, nullptr},
    {"options/polltime", false, nullptr, &MailboxRecord::polltime},
    {"options/poptime", false, nullptr, &MailboxRecord::poptime},
    {"options/popupX", false, nullptr, &MailboxRecord::popupX},
    {"options/popupY", false, nullptr, &MailboxRecord::popupY},
    {"options/noPopup", false, nullptr, &MailboxRecord::noPopup},
    {"options/noSound", false, nullptr, &MailboxRecord::noSound},
    {"options/noDate", false, nullptr, &MailboxRecord::noDate},
    {"options/noTitle", false, nullptr, &MailboxRecord::noTitle},
    {"options/noConfigure", false, nullptr, &MailboxRecord::noConfigure},
    {"options/soundfile", false, &MailboxRecord::soundfile, nullptr},
    {"options/font", false, &MailboxRecord::font, nullptr},
    {"options/mailPixmap", false, &MailboxRecord::mailPixmap, nullptr},
    {"options/nomailPixmap", false, &MailboxRecord::nomailPixmap, nullptr},
};

// Null alone counts as unset. An empty string is a value someone chose and is kept.
void setDefaultText(char **field, const char *text) {
  if (*field == nullptr)
    *field = orlet_strdup(text);
}

// The caller passes the marker because -1 means unset for most numbers but is a legal popup
// coordinate.
void setDefaultNumber(int *field, int unset, int value) {
  if (*field == unset)
    *field = value;
}

}  // namespace

void initializeRecord(MailboxRecord *record) {
  // Zeroing makes every text field null, which is the unset marker for text. It also forgets
  // strings the record already holds, so a used record must go through releaseRecord first.
  memset(record, 0, sizeof *record);
  // Numbers need a marker other than 0, since 0 is a real setting for the no... switches.
  record->protocol = -1;
  record->polltime = -1;
  record->poptime = -1;
  // Coordinates may be negative, down to -1600 and -1200, so -1 cannot stand for unset here.
  record->popupX = POPUP_UNSET;
  record->popupY = POPUP_UNSET;
  record->noPopup = -1;
  record->noTitle = -1;
  record->noDate = -1;
  record->noSound = -1;
  record->noConfigure = -1;
  record->pollTimer = -1;
  record->popTimer = -1;
}

void initCommandLine(CommandLine *cl) {
  // popt writes a field only when its option appears, so null and -1 still mean "not given" after
  // parsing.
  memset(cl, 0, sizeof *cl);
  cl->polltime = -1;
  cl->poptime = -1;
  cl->noSound = -1;
  cl->noPopup = -1;
  cl->noTitle = -1;
  cl->noDate = -1;
  cl->noConfigure = -1;
}

// popt allocates the string arguments and leaves them to the caller. Clearing each pointer makes a
// second call harmless.
void freeCommandLine(CommandLine *cl) {
  char **strings[] = {&cl->protocol, &cl->address, &cl->popGeom, &cl->title, &cl->soundfile,
                      &cl->mailPixmap, &cl->nomailPixmap, &cl->font};
  for (char **s : strings) {
    free(*s);
    *s = nullptr;
  }
}

// The rows point into *cl, so it must stay in place until parsing has ended. A new option means
// raising the 16 here, in rows and in parseCommandLine's array; it counts 15 options and the end
// row.
void buildOptionTable(CommandLine *cl, struct poptOption table[16]) {
  // N_ only marks the texts for translation; popt looks them up when it prints the help.
  const struct poptOption rows[16] = {
      {"protocol", '\0', POPT_ARG_STRING, &cl->protocol, 0, N_("Protocol to use for checking mail"), N_("[file,pop3,maildir,mh,imap4]")},
      {"address", '\0', POPT_ARG_STRING, &cl->address, 0, N_("Location of the mailbox (path or address)"), N_("LOCATION")},
      {"polltime", '\0', POPT_ARG_INT, &cl->polltime, 0, N_("Check mail every POLLTIME seconds"), N_("POLLTIME")},
      {"poptime", '\0', POPT_ARG_INT, &cl->poptime, 0, N_("Display popup windows for POPTIME seconds"), N_("POPTIME")},
      {"pop_geom", '\0', POPT_ARG_STRING, &cl->popGeom, 0, N_("Display popup at specified coordinates"), N_("GEOMETRY")},
      {"title", '\0', POPT_ARG_STRING, &cl->title, 0, N_("Title of the mailbox"), N_("NAME")},
      {"nosound", '\0', POPT_ARG_NONE, &cl->noSound, 0, N_("No sound when new mail has arrived"), nullptr},
      {"sndfile", '\0', POPT_ARG_STRING, &cl->soundfile, 0, N_("Soundfile to play when new mail has arrived"), N_("SOUNDFILE")},
      {"mailpix", '\0', POPT_ARG_STRING, &cl->mailPixmap, 0, N_("Pixmap to use when new mail has arrived"), N_("PIXMAP")},
      {"nomailpix", '\0', POPT_ARG_STRING, &cl->nomailPixmap, 0, N_("Pixmap to use when no mail"), N_("PIXMAP")},
      {"nopopup", '\0', POPT_ARG_NONE, &cl->noPopup, 0, N_("No popup when new mail has arrived"), nullptr},
      {"notitle", '\0', POPT_ARG_NONE, &cl->noTitle, 0, N_("No title in popup window"), nullptr},
      {"nodate", '\0', POPT_ARG_NONE, &cl->noDate, 0, N_("No date in popup window"), nullptr},
      {"font", '\0', POPT_ARG_STRING, &cl->font, 0, N_("Font to used in popup window"), N_("FONT")},
      {"noconfigure", '\0', POPT_ARG_NONE, &cl->noConfigure, 0, N_("Skip the configure process"), nullptr},
      POPT_TABLEEND,
  };
  // sizeof must be taken of rows: table is a parameter, hence a pointer, and its sizeof would copy
  // just a few bytes.
  memcpy(table, rows, sizeof rows);
}

// Returns -1 only for an unknown protocol, before the record has been changed. Numbers out of
// range are skipped without an error and leave the marker, so --polltime=2 falls through to the
// saved value or to the default of 60.
int storeCommandLine(const CommandLine *cl, MailboxRecord *record) {
  if (cl->protocol) {
    // Stays -1 when no word matches, which the test below takes as the error.
    int code = -1;
    for (const auto &p : protocolWords)
      if (strcmp(cl->protocol, p.word) == 0)
        code = p.code;
    if (code < 0) {
      fputs(_("Unknown protocol\n"), stderr);
      return -1;
    }
    record->protocol = code;
  }
  if (cl->address)
    replaceString(&record->address, cl->address);
  if (cl->polltime >= 5 && cl->polltime <= 3600)
    record->polltime = cl->polltime;
  if (cl->poptime >= 2 && cl->poptime <= 30)
    record->poptime = cl->poptime;
  if (cl->popGeom) {
    // A number that cannot be read stays 0, so "100" gives x 100 and y 0. Both "10 20" and
    // "+10+20" give 10 and 20, as %d accepts a sign and the blank in the format may match nothing.
    int x = 0, y = 0;
    sscanf(cl->popGeom, "%d %d", &x, &y);
    // Each coordinate is judged alone: "2000 50" sets popupY to 50 and leaves popupX unset.
    if (x >= -1600 && x <= 1600)
      record->popupX = x;
    if (y >= -1200 && y <= 1200)
      record->popupY = y;
  }
  if (cl->title)
    replaceString(&record->title, cl->title);
  // The switches can only turn something on. Without the option the field is -1 and a saved value
  // stays in force.
  if (cl->noSound > 0)
    record->noSound = 1;
  if (cl->soundfile)
    replaceString(&record->soundfile, cl->soundfile);
  if (cl->mailPixmap)
    replaceString(&record->mailPixmap, cl->mailPixmap);
  if (cl->nomailPixmap)
    replaceString(&record->nomailPixmap, cl->nomailPixmap);
  if (cl->noPopup > 0)
    record->noPopup = 1;
  if (cl->noTitle > 0)
    record->noTitle = 1;
  if (cl->noDate > 0)
    record->noDate = 1;
  if (cl->font)
    replaceString(&record->font, cl->font);
  if (cl->noConfigure > 0)
    record->noConfigure = 1;
  return 0;
}

void parseCommandLine(int argc, char **argv, MailboxRecord *record) {
  // The locale and the text domain have to be set before the options are parsed, because --help
  // prints translated texts and ends the program during parsing.
  setlocale(LC_ALL, "");
  bindtextdomain("orlet", ORLET_LOCALE_DIR);
  // The toolkit draws UTF-8 only, whatever the user's locale.
  bind_textdomain_codeset("orlet", "UTF-8");
  // applet_widget_parse_options asks for the current domain and hands it to popt, so this must
  // come before applet_widget_init.
  textdomain("orlet");

  CommandLine cl;
  initCommandLine(&cl);
  struct poptOption applet_options[16];
  buildOptionTable(&cl, applet_options);
  // Comes back null, as the parsing context is already freed inside applet_widget_init; there is
  // nothing to release here.
  poptContext ctx = nullptr;
  applet_widget_init("orlet", ORLET_VERSION, argc, argv, applet_options, 0, &ctx);
  int rc = storeCommandLine(&cl, record);
  // Freed before rc is looked at, so that the failing path releases the option strings too.
  freeCommandLine(&cl);
  if (rc != 0) {
    releaseRecord(record);
    exit(EXIT_FAILURE);
  }
  record->pollTimer = -1;
  record->popTimer = -1;
}

// Has to run after the command line and the saved session, since a default put in earlier would
// look like a chosen value and block them.
void setDefaultParameters(MailboxRecord *record) {
  const char *mail = getenv("MAIL");
  const char *logname = getenv("LOGNAME");
  setDefaultText(&record->title, "mail");
  setDefaultNumber(&record->protocol, -1, PROTO_FILE);
  // getenv returns null for a missing variable, and the empty text then takes its place.
  setDefaultText(&record->address, mail ? mail : "");
  setDefaultText(&record->user, logname ? logname : "");
  setDefaultText(&record->password, "");
  setDefaultNumber(&record->polltime, -1, 60);
  setDefaultNumber(&record->poptime, -1, 5);
  // The default -1 is an ordinary coordinate here, told apart from unset by POPUP_UNSET.
  setDefaultNumber(&record->popupX, POPUP_UNSET, -1);
  setDefaultNumber(&record->popupY, POPUP_UNSET, 0);
  setDefaultNumber(&record->noPopup, -1, 0);
  setDefaultNumber(&record->noTitle, -1, 0);
  setDefaultNumber(&record->noDate, -1, 0);
  setDefaultNumber(&record->noSound, -1, 0);
  setDefaultNumber(&record->noConfigure, -1, 0);
  setDefaultText(&record->soundfile, ORLET_SHARE_DIR "/sounds/orlet/mail.wav");
  setDefaultText(&record->font, DEFAULT_FONT);
  setDefaultText(&record->mailPixmap, ORLET_SHARE_DIR "/pixmaps/orlet/gnome-mail.xpm");
  setDefaultText(&record->nomailPixmap, ORLET_SHARE_DIR "/pixmaps/orlet/gnome-nomail.xpm");
}

void loadSessionKeys(MailboxRecord *record, const char *prefix) {
  // The relative keys are looked up below this prefix: "/orlet_Applet_1/" and "options/user" make
  // "/orlet_Applet_1/options/user". The pop at the end must match this push.
  gnome_config_push_prefix(prefix);
  for (const SessionKey &k : loadKeys) {
    // Set by the library: true means the key was not saved and the value is only the default text.
    gboolean def = TRUE;
    if (k.text) {
      char *value = k.priv ? gnome_config_private_get_string_with_default(k.load, &def)
                           : gnome_config_get_string_with_default(k.load, &def);
      // A text already given on the command line is not null and so wins over the saved one.
      if (!def && record->*k.text == nullptr)
        record->*k.text = orlet_strdup(value);
      // The library's string belongs to g_free, while the record's strings are released with free,
      // hence the separate copy above.
      g_free(value);
    } else {
      int value = gnome_config_get_int_with_default(k.load, &def);
      int unset = (k.number == &MailboxRecord::popupX || k.number == &MailboxRecord::popupY)
                      ? POPUP_UNSET : -1;
      // A saved polltime of 0 fails the range of 5 to 3600, stays at -1 and later becomes 60.
      if (!def && record->*k.number == unset && value >= k.low && value <= k.high)
        record->*k.number = value;
    }
  }
  gnome_config_pop_prefix();
}

void gnome_load_session(MailboxRecord *record) {
  // Needs record->applet to exist already, because the prefix is made when the widget is created.
  loadSessionKeys(record, APPLET_WIDGET(record->applet)->privcfgpath);
}

// Has the shape of a "save_session" handler, with the record as its data. Values from the command
// line and the defaults are saved like the rest, so they return as saved values in the next
// session.
gint gnome_save_session(GtkWidget *applet, const char *privcfgpath,
                        const char *globcfgpath, gpointer data) {
  (void)applet;
  (void)globcfgpath;
  MailboxRecord *record = static_cast<MailboxRecord *>(data);
  gnome_config_push_prefix(privcfgpath);
  for (const auto &k : saveKeys) {
    if (k.text) {
      // An unset text is written as an empty one, which a later load then treats as set.
      const char *value = record->*k.text ? record->*k.text : "";
      if (k.priv)
        gnome_config_private_set_string(k.key, value);
      else
        gnome_config_set_string(k.key, value);
    } else {
      gnome_config_set_int(k.key, record->*k.number);
    }
  }
  gnome_config_pop_prefix();
  // Writes the changes to disk first; dropping the cache before that would lose them.
  gnome_config_sync();
  gnome_config_drop_all();
  // FALSE lets the signal go on to further handlers; it does not report a failure.
  return FALSE;
}

void releaseRecord(MailboxRecord *record) {
  // Lists every text field that the loading and default steps can fill. A new owned string belongs
  // here as well, or it leaks.
  char **strings[] = {&record->title, &record->address, &record->user, &record->password,
                      &record->soundfile, &record->mailPixmap, &record->nomailPixmap,
                      &record->font};
  // explicit_bzero: a plain memset before free may be optimised away.
  if (record->password)
    explicit_bzero(record->password, strlen(record->password));
  // Runs after the wipe, which needs the password still allocated. free accepts null, so a
  // half-filled record can be released too.
  for (char **s : strings) {
    free(*s);
    *s = nullptr;
  }
  releaseHeaders(record);
  parse_ISO_8859_release();
}
