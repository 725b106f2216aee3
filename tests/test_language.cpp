// Interface language: which catalogs are offered, and which one is loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <wx/config.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>

#include <wx/filefn.h>

#include "Language.h"
#include "MediaTools.h"
#include "Settings.h"
#include "test_language_support.h"

using namespace langtest;

namespace {

// The one text the made-up catalogs translate, so its translation tells which catalog is loaded.
// The real French and German catalogs have to translate it too, because the test on the built
// catalogs looks it up.
const char* const kProbe = "Korvane Preferences";

// wxGetTranslation hands back the text itself when no loaded catalog has it, so a result equal to
// kProbe means that no translation is in effect. UTF-8 lets the result compare with the accented
// literals below.
std::string Translated(const char* text)
{
    return wxGetTranslation(text).utf8_string();
}

// A catalog whose only translation tells where it came from.
void PutCatalog(const std::string& mo_path, const std::string& lang, const std::string& mark)
{
    // A fatal assertion needs a function returning void and leaves only this helper: the calling
    // test is marked as failed but runs on without its catalog.
    ASSERT_TRUE(CompileCatalog(mo_path, lang, {{kProbe, mark}}));
}

// Plain strings let googletest compare whole lists in one step and print them readably on a
// mismatch.
std::vector<std::string> Names(const wxArrayString& names)
{
    std::vector<std::string> out;
    for (const wxString& name : names)
        out.push_back(name.utf8_string());
    return out;
}

// ListInstalledLanguages fills names and ids side by side: the language at ids[i] is shown as
// names[i], so the two must keep equal length and order.
struct LanguageList : ::testing::Test
{
    media::TempDir dir;
    wxArrayString names;
    wxArrayInt ids;

    // With a system language that wxWidgets knows, "Default" is expected as the first entry. The
    // test for an unknown one sets its own value over this.
    void SetUp() override { SetSystemLanguage("fr_FR.UTF-8"); }
};

// Members are built in the order they are declared: program_folder asks settings for its home
// folder and program is made from program_folder, so these three must keep their order. One locale
// serves every SetUpLanguage call of a test, which is how a later call meets the state left by an
// earlier one.
struct LanguageSetUp : ::testing::Test
{
    PrivateSettings settings;
    LogRecorder log;
    wxLocale locale;
    // A program inside a bundle-like tree: <tmp>/app/MacOS/korvane.
    std::string program_folder = settings.home().File("app/MacOS");
    wxString program = program_folder + "/korvane";

    void SetUp() override
    {
        // German, while most tests store French: a French text then comes from the stored choice
        // and not from the system.
        SetSystemLanguage("de_DE.UTF-8");
        MakeDirs(program_folder);
    }

    // The text form can store what is no number at all, or an empty value. Both forms write to the
    // global configuration object under the same key, so the latest call wins.
    static void Store(const wxString& value) { wxConfigBase::Get()->Write(Settings::kLanguage, value); }
    static void Store(long value) { wxConfigBase::Get()->Write(Settings::kLanguage, value); }
};

} // namespace

TEST_F(LanguageList, EachLanguageOnceAtItsFirstFindInFolderOrder)
{
    const std::string usr_local = dir.File("usr-local"), program = dir.File("bin/locale"),
                      resources = dir.File("Resources/locale");
    // This folder is passed with the flag true, so only a catalog below LC_MESSAGES counts. The
    // German one on the next line lacks that level, which leaves German to be found later in the
    // resources folder.
    PutCatalog(usr_local + "/it/LC_MESSAGES/Korvane.mo", "it", "it");
    PutCatalog(usr_local + "/de/Korvane.mo", "de", "system folders keep catalogs in LC_MESSAGES");
    PutCatalog(program + "/fr/Korvane.mo", "fr", "fr");
    PutCatalog(program + "/it/Korvane.mo", "it", "already found");
    PutCatalog(program + "/en/Korvane.mo", "en", "English is always there");
    PutCatalog(program + "/not-a-language/Korvane.mo", "fr", "unknown folder name");
    MakeDirs(program + "/nl");                                     // no catalog file
    PutCatalog(program + "/pt/Other.mo", "pt", "another program"); // not ours
    media::Run("touch " + media::Quote(program + "/es"));          // a file, not a folder
    PutCatalog(resources + "/de/Korvane.mo", "de", "de");
    // The folder's name decides the entry, not the language given inside the catalog: ja_JP is
    // listed as "Japanese (Japan)" although the catalog says ja.
    PutCatalog(resources + "/ja_JP/Korvane.mo", "ja", "ja");
    PutCatalog(resources + "/fr/Korvane.mo", "fr", "listed once");

    // The folder that does not exist is passed over and the search goes on. Six entries result:
    // Default and English, Italian from the first folder, French from the program's, German and
    // Japanese from the resources.
    ListInstalledLanguages(
        {{usr_local, true}, {dir.File("missing"), true}, {program, false}, {resources, false}}, names, ids);

    ASSERT_EQ(names.size(), ids.size());
    const std::vector<std::string> listed = Names(names);
    // Fatal, because the iterators at begin() + 4 below would run past the end of a shorter list.
    ASSERT_EQ(listed.size(), 6u) << ::testing::PrintToString(listed);
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 4),
              (std::vector<std::string>{"Default", "English", "Italian", "French"}));
    // Within one folder the directory's own order holds.
    std::vector<std::string> last(listed.begin() + 4, listed.end());
    // A directory may give its entries in any order, so the two from the same folder are sorted
    // before they are compared.
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{"German", "Japanese (Japan)"}));
    EXPECT_EQ(ids[0], wxLANGUAGE_DEFAULT);
    EXPECT_EQ(ids[1], wxLANGUAGE_ENGLISH);
    EXPECT_EQ(ids[2], wxLANGUAGE_ITALIAN);
    EXPECT_EQ(ids[3], wxLANGUAGE_FRENCH);
}

TEST_F(LanguageList, NoCatalogFoldersLeaveDefaultAndEnglish)
{
    ListInstalledLanguages({{dir.File("a"), true}, {dir.File("b"), false}}, names, ids);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"Default", "English"}));
    EXPECT_EQ(ids[0], wxLANGUAGE_DEFAULT);
    EXPECT_EQ(ids[1], wxLANGUAGE_ENGLISH);
}

TEST_F(LanguageList, DefaultOnlyWhenTheSystemLanguageIsKnown)
{
    SetSystemLanguage("xx_YY.UTF-8");
    // Old entries in both arrays show that the call replaces their contents and does not append to
    // them.
    names.Add("left over");
    ids.Add(42);
    ListInstalledLanguages({}, names, ids);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"English"}));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], wxLANGUAGE_ENGLISH);
}

TEST_F(LanguageList, FoldersBesideTheProgramAndInTheBundle)
{
    const std::vector<CatalogFolder> folders = CatalogFolders("/opt/korvane/MacOS/korvane");
    // Fatal, since the checks below index up to folders[5].
    ASSERT_EQ(folders.size(), 6u);
    EXPECT_EQ(folders[0].path, "/usr/local/share/locale");
    EXPECT_EQ(folders[1].path, "/usr/share/locale");
    EXPECT_EQ(folders[2].path, "/opt/korvane/MacOS/locale");
    // The ".." stays in the path as written, so the comparison is with the unresolved text.
    EXPECT_EQ(folders[3].path, "/opt/korvane/MacOS/../Resources/locale");
    EXPECT_TRUE(folders[0].lc_messages && folders[1].lc_messages);
    EXPECT_FALSE(folders[2].lc_messages || folders[3].lc_messages);
    // Then where an install puts them: the configured folder, and share/locale
    // beside the program's folder.
    EXPECT_TRUE(wxIsAbsolutePath(folders[4].path)) << folders[4].path;
    // Here the last part of the program's folder is replaced: /opt/korvane/MacOS gives
    // /opt/korvane/share/locale. In the same way <prefix>/bin leads to <prefix>/share/locale,
    // which the install test below relies on.
    EXPECT_EQ(folders[5].path, "/opt/korvane/share/locale");
    EXPECT_TRUE(folders[4].lc_messages && folders[5].lc_messages);
}

TEST(InstalledProgram, OffersAndLoadsEveryInstalledLanguageWhereverItIsInstalled)
{
    media::TempDir prefix;
    std::string output;
    // Bounded: an install gone wrong fails here instead of filling the disk.
    ASSERT_EQ(media::Run("ulimit -f 400000; cmake --install " + media::Quote(KORVANE_BUILD_DIR) + " --prefix " +
                             media::Quote(prefix.path()),
                         &output, true),
              0)
        << output;
    const std::string program = prefix.path() + "/bin/korvane";
    wxArrayString names;
    wxArrayInt ids;
    // The temporary prefix is not known to the build, so the catalogs have to be found from the
    // program's own path.
    ListInstalledLanguages(CatalogFolders(wxString::FromUTF8(program)), names, ids);
    for (const std::string& lang : media::CatalogLanguages()) {
        const wxLanguageInfo* info = wxLocale::FindLanguageInfo(lang);
        ASSERT_NE(info, nullptr) << lang;
        EXPECT_NE(ids.Index(info->Language), wxNOT_FOUND) << lang;
    }

    // The installed program itself speaks French from the catalog it installed.
    media::TempDir home;
    // The setting is stored as the number wxWidgets gives the language. The doubled backslash
    // leaves the \n for the shell's printf to turn into a line end.
    ASSERT_EQ(media::Run("mkdir -p " + media::Quote(home.path() + "/.config") + " && printf 'Language=" +
                         std::to_string(wxLANGUAGE_FRENCH) + "\\n' > " +
                         media::Quote(home.path() + "/.config/Korvane.conf")),
              0);
    output.clear();
    // Starting in / keeps the working folder from helping the search, and LANG is not French, so
    // the stored setting must choose the language. The missing input file provokes an error
    // message without any display.
    media::Run("cd / && env -u DISPLAY HOME=" + media::Quote(home.path()) + " XDG_CONFIG_HOME=" +
                   media::Quote(home.path() + "/.config") + " LANG=C.UTF-8 " + media::Quote(program) +
                   " -i /no/such/file.avi",
               &output, true);
    EXPECT_NE(output.find("Impossible d'ouvrir le fichier d'entr"), std::string::npos) << output;

    // What the desktop reads: menu entry, icons in every size, metainfo, man page.
    const std::string share = prefix.path() + "/share";
    output.clear();
    EXPECT_EQ(media::Run("desktop-file-validate " + media::Quote(share + "/applications/korvane.desktop"), &output,
                         true),
              0)
        << output;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const std::string icon = share + "/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                 "/apps/korvane.png";
        output.clear();
        // identify prints the real pixel size, such as 48x48, so an icon put into the folder of
        // another size is caught.
        EXPECT_EQ(media::Run("identify -format %wx%h " + media::Quote(icon), &output), 0) << icon;
        EXPECT_EQ(output, std::to_string(size) + "x" + std::to_string(size)) << icon;
    }
    output.clear();
    // --no-net keeps the validation from reaching for the web addresses in the file, so the result
    // does not depend on a connection.
    EXPECT_EQ(media::Run("appstreamcli validate --no-net " +
                             media::Quote(share + "/metainfo/org.korvane.Korvane.metainfo.xml"),
                         &output, true),
              0)
        << output;
    // groff says nothing about a sound page; every option of the table is in it.
    output.clear();
    // -ww turns on all warnings and -z drops the formatted page, so whatever is printed is a
    // complaint.
    EXPECT_EQ(media::Run("groff -man -ww -z " + media::Quote(share + "/man/man1/korvane.1"), &output, true), 0);
    EXPECT_EQ(output, "");
    output.clear();
    // The letters after -P go to the terminal driver and turn off colour codes and overstriking.
    // Either could split an option's name and hide it from the search below.
    ASSERT_EQ(media::Run("groff -man -Tascii -P-cbou " + media::Quote(share + "/man/man1/korvane.1"), &output), 0);
    for (const char* option : {"--input", "--output", "--preview", "--play", "--fix_index_only", "--overwrite",
                               "--all_frames", "--skip_fix", "--media_player", "--reference", "--check", "--verbose",
                               "--strip", "--add", "--version", "--help"})
        EXPECT_NE(output.find(option), std::string::npos) << option;
}

TEST_F(LanguageList, ABareProgramNameMeansTheRunningProgram)
{
    // Never the working folder: that one changes and may hold anything.
    const wxString exe_folder = wxPathOnly(wxStandardPaths::Get().GetExecutablePath());
    // A relative path that names a folder, like build/../korvane, is treated as a bare name too.
    // Only an absolute path, as in the folder test above, is taken at its word.
    for (const char* path : {"korvane", "", "./korvane", "build/../korvane"}) {
        const std::vector<CatalogFolder> folders = CatalogFolders(path);
        EXPECT_EQ(folders[2].path, exe_folder + "/locale") << path;
        EXPECT_EQ(ProgramFolder(path), exe_folder) << path;
    }
}

TEST_F(LanguageSetUp, NothingStoredLeavesBuiltInEnglish)
{
    // A fitting German catalog lies ready and the system is German, yet without a stored choice
    // neither is used. The locale stays uninitialised, hence wxLANGUAGE_UNKNOWN.
    PutCatalog(program_folder + "/locale/de/Korvane.mo", "de", "Einstellungen (Test)");
    EXPECT_FALSE(SetUpLanguage(locale, program));
    EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_UNKNOWN);
    EXPECT_EQ(Translated(kProbe), kProbe);
    // An empty value counts as nothing stored: the call returns false but reports no error, unlike
    // the unusable values tested further down.
    Store(wxString());
    EXPECT_FALSE(SetUpLanguage(locale, program));
    EXPECT_EQ(Translated(kProbe), kProbe);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LanguageSetUp, CatalogFoundInEveryPlaceBesideTheProgram)
{
    Store(long{wxLANGUAGE_FRENCH});
    // Each catalog carries its own place in the translation, which proves that this very file was
    // read. The last place resolves to app/Resources/locale, beside the MacOS folder.
    for (const std::string place : {"locale/fr/Korvane.mo", "locale/fr/LC_MESSAGES/Korvane.mo",
                                    "locale/fr_FR/Korvane.mo", "../Resources/locale/fr/Korvane.mo"}) {
        const std::string mo = program_folder + "/" + place;
        PutCatalog(mo, "fr", "Préférences (" + place + ")");
        EXPECT_TRUE(SetUpLanguage(locale, program)) << place;
        EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_FRENCH) << place;
        EXPECT_EQ(Translated(kProbe), "Préférences (" + place + ")");
        // Removed so that the next round cannot succeed with the catalog of this one.
        std::remove(mo.c_str());
    }
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LanguageSetUp, MissingCatalogLeavesEnglishWithoutReport)
{
    Store(long{wxLANGUAGE_FRENCH});
    // True means that the language was accepted, not that a catalog was found; callers cannot tell
    // the two apart by the result.
    EXPECT_TRUE(SetUpLanguage(locale, program));
    EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_FRENCH);
    EXPECT_EQ(Translated(kProbe), kProbe);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LanguageSetUp, SecondSetUpReplacesTheFirst)
{
    PutCatalog(program_folder + "/locale/fr/Korvane.mo", "fr", "Préférences (essai)");
    PutCatalog(program_folder + "/locale/de/Korvane.mo", "de", "Einstellungen (Test)");
    Store(long{wxLANGUAGE_FRENCH});
    ASSERT_TRUE(SetUpLanguage(locale, program));
    EXPECT_EQ(Translated(kProbe), "Préférences (essai)");
    // The same locale object is set up again, so the French texts must give way to the German ones
    // and not stay in front of them.
    Store(long{wxLANGUAGE_GERMAN});
    ASSERT_TRUE(SetUpLanguage(locale, program));
    EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_GERMAN);
    EXPECT_EQ(Translated(kProbe), "Einstellungen (Test)");
}

TEST_F(LanguageSetUp, RefusedLanguageIsReportedAndKeepsTheLoadedTexts)
{
    // The refusal is said in the language still loaded.
    ASSERT_TRUE(CompileCatalog(program_folder + "/locale/fr/Korvane.mo", "fr",
                               {{kProbe, "Préférences (essai)"},
                                {"This language is not supported by the system.", "Langue refusée (essai)"}}));
    Store(long{wxLANGUAGE_FRENCH});
    ASSERT_TRUE(SetUpLanguage(locale, program));
    for (const char* stored : {"not a number", "999999", "-1", "-7", "1" /* the unknown language */}) {
        // Emptied for each value, so that the single error counted below belongs to this call.
        log.errors.clear();
        Store(wxString(stored));
        EXPECT_FALSE(SetUpLanguage(locale, program)) << stored;
        ASSERT_EQ(log.errors.size(), 1u) << stored;
        EXPECT_EQ(log.errors[0], wxString::FromUTF8("Langue refusée (essai)"));
        EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_FRENCH) << stored;
        EXPECT_EQ(Translated(kProbe), "Préférences (essai)") << stored;
    }
}

TEST_F(LanguageSetUp, DefaultFollowsTheSystemLanguage)
{
    // Replaces the German of SetUp, and only a French catalog exists, so the text shows that the
    // default was resolved through the system language.
    SetSystemLanguage("fr_FR.UTF-8");
    PutCatalog(program_folder + "/locale/fr/Korvane.mo", "fr", "Préférences (système)");
    Store(long{wxLANGUAGE_DEFAULT});
    EXPECT_TRUE(SetUpLanguage(locale, program));
    EXPECT_EQ(Translated(kProbe), "Préférences (système)");
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LanguageSetUp, DefaultWithAnUnknownSystemLanguageIsReported)
{
    SetSystemLanguage("xx_YY.UTF-8");
    Store(long{wxLANGUAGE_DEFAULT});
    EXPECT_FALSE(SetUpLanguage(locale, program));
    ASSERT_EQ(log.errors.size(), 1u);
    // Nothing has been loaded into this fresh locale, so the message appears in its English source
    // form.
    EXPECT_EQ(log.errors[0], "This language is not supported by the system.");
    EXPECT_EQ(Translated(kProbe), kProbe);
}

TEST_F(LanguageSetUp, EnglishNeedsNoCatalog)
{
    PutCatalog(program_folder + "/locale/fr/Korvane.mo", "fr", "Préférences (essai)");
    Store(long{wxLANGUAGE_FRENCH});
    ASSERT_TRUE(SetUpLanguage(locale, program));
    // Switching from French shows that the loaded texts are really dropped: with no English
    // catalog to cover them, the source text has to come back.
    Store(long{wxLANGUAGE_ENGLISH});
    EXPECT_TRUE(SetUpLanguage(locale, program));
    EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_ENGLISH);
    EXPECT_EQ(Translated(kProbe), kProbe);
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(LanguageSetUp, TheBuiltCatalogsServeTheProgram)
{
    // The build puts the catalogs into locale/<language>/ beside the program.
    Store(long{wxLANGUAGE_FRENCH});
    // KORVANE_BUILD_DIR must be a string literal for this joining to compile. The path only serves
    // to locate the catalogs; the program is not started.
    ASSERT_TRUE(SetUpLanguage(locale, KORVANE_BUILD_DIR "/korvane"));
    EXPECT_EQ(Translated(kProbe), "Préférences de Korvane");
    EXPECT_EQ(Translated("Error: "), "Erreur : ");
    Store(long{wxLANGUAGE_GERMAN});
    ASSERT_TRUE(SetUpLanguage(locale, KORVANE_BUILD_DIR "/korvane"));
    EXPECT_EQ(Translated(kProbe), "Korvane-Einstellungen");
}

TEST_F(LanguageSetUp, TheToolkitsOwnTextsFollowTheLanguage)
{
    // This catalog holds the probe text alone, so the toolkit's lines below must come from
    // wxWidgets' own French catalog, which the machine has to provide. The last check shows that
    // both are loaded together.
    PutCatalog(program_folder + "/locale/fr/Korvane.mo", "fr", "Préférences (essai)");
    Store(long{wxLANGUAGE_FRENCH});
    ASSERT_TRUE(SetUpLanguage(locale, program));
    // The progress dialog's own lines and the stock buttons.
    EXPECT_EQ(Translated("Remaining time:"), "Temps restant\xC2\xA0:"); // with a no-break space
    EXPECT_EQ(Translated("unknown"), "inconnu");
    EXPECT_EQ(Translated(kProbe), "Préférences (essai)");
}
