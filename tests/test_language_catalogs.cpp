// The message catalogs in po/: complete, well-formed and in step with the sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "MediaTools.h"

namespace {

// Filled before main runs. It has to be in sorted order, because the first test compares it with a
// sorted list.
const std::vector<std::string> kLanguages = media::CatalogLanguages();

std::string Po(const std::string& file)
{
    return std::string(KORVANE_SOURCE_DIR) + "/po/" + file;
}

} // namespace

// Compares both ways: a .po file for an undelivered language fails just as a missing one does.
TEST(Catalogs, OneCatalogPerDeliveredLanguage)
{
    std::string out;
    ASSERT_EQ(media::Run("cd " + media::Quote(KORVANE_SOURCE_DIR "/po") + " && ls *.po", &out), 0);
    std::istringstream in(out);
    std::vector<std::string> found;
    // Drops the three characters of ".po", so "fr.po" becomes "fr".
    for (std::string name; in >> name;)
        found.push_back(name.substr(0, name.size() - 3));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, kLanguages);
}

TEST(Catalogs, EveryCatalogCompilesWithChecks)
{
    for (const std::string& lang : kLanguages) {
        std::string out;
        // The compiled result is thrown away; only the exit status and the messages of the checks
        // matter.
        EXPECT_EQ(media::Run("msgfmt --check -o /dev/null " + media::Quote(Po(lang + ".po")), &out, true), 0)
            << lang << ":\n"
            << out;
    }
}

TEST(Catalogs, EveryTextOfTheTemplateIsTranslated)
{
    // msgcmp counts untranslated and fuzzy entries as missing.
    for (const std::string& lang : kLanguages) {
        std::string out;
        // The catalog comes first and the template second: each text of the template must have a
        // translation in the catalog.
        EXPECT_EQ(
            media::Run("msgcmp " + media::Quote(Po(lang + ".po")) + " " + media::Quote(Po("Korvane.pot")),
                       &out, true),
            0)
            << lang << ":\n"
            << out;
        out.clear();
        // The statistics name a category only when its count is above zero, so the mere word is
        // enough to fail.
        media::Run("msgfmt --statistics -o /dev/null " + media::Quote(Po(lang + ".po")), &out, true);
        EXPECT_EQ(out.find("untranslated"), std::string::npos) << lang << ": " << out;
        EXPECT_EQ(out.find("fuzzy"), std::string::npos) << lang << ": " << out;
    }
}

TEST(Catalogs, TemplateHoldsExactlyTheTextsOfTheSources)
{
    std::string out;
    // The script's output goes into the failure message, followed by what to do about it.
    EXPECT_EQ(media::Run(media::Quote(KORVANE_SOURCE_DIR "/scripts/update-pot") + " --check", &out, true), 0)
        << out << "\nrun scripts/update-pot and translate the new texts";
}
