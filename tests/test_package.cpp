// The Debian package scripts/package makes of the built tree: what it holds, and
// what it depends on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MediaTools.h"

namespace {

// Runs scripts/package on the built tree and checks the .deb it leaves, using the dpkg tools and
// binutils through media::Run. The helpers turn tool output into lines, package names and owning
// packages; the one test works from the outside in: file name, listing, unpacked files, control
// fields, linked libraries. Later steps lean on earlier ones: the version shown by the built
// program gives the package's path, and the module found in the listing is opened again in the
// unpacked tree.
std::string Trimmed(std::string s)
{
    // The empty() test comes first because back() on an empty string is undefined. Leading blanks
    // stay.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// getline drops each newline, so "a\nb\n" gives two lines with no empty one at the end, and empty
// text gives none.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "libc6 (>= 2.34), libgtk-3-0 | libgtk-4-1" -> every package named, alternatives too.
std::set<std::string> PackageNames(const std::string& field)
{
    std::set<std::string> names;
    std::string name;
    bool in_name = true;
    // The added comma ends the last name like the others, so nothing is left to store after the
    // loop.
    for (char c : field + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty())
                names.insert(name);
            name.clear();
            in_name = true;
        } else if (c == ' ' || c == '(' || c == ':') {
            // A blank before a name changes nothing, as the name is still empty; behind one it
            // ends the name until the next ',' or '|'. In "libc6 (>= 2.34)" the blank stops the
            // reading, so the version is passed over.
            in_name = in_name && name.empty();
        } else if (in_name) {
            name += c;
        }
    }
    return names;
}

// The packages that hold a library of that file name ("libc6" from "libc6:amd64: /lib/.../libc.so.6").
std::set<std::string> Owners(const std::string& soname)
{
    std::string output;
    std::set<std::string> owners;
    // Quoted, the '*' reaches dpkg instead of being expanded by the shell, and the '/' makes the
    // whole file name match, not just its end. A failed search gives the empty set, which the
    // caller must check.
    if (media::Run("dpkg -S " + media::Quote("*/" + soname), &output) != 0)
        return owners;
    for (const std::string& line : Lines(output)) {
        // The blank matters: in "libc6:amd64: /lib/..." the first colon belongs to the
        // architecture. Several owners stand before it with commas, which PackageNames splits.
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            for (const std::string& name : PackageNames(line.substr(0, colon)))
                owners.insert(name);
    }
    return owners;
}

// The exit status is ignored: when nothing is printed the value is empty, and the caller's
// expectation fails on that. The field name goes in unquoted, so pass plain words.
std::string Field(const std::string& deb, const std::string& name)
{
    std::string value;
    media::Run("dpkg-deb -f " + media::Quote(deb) + " " + name, &value);
    return Trimmed(value);
}

} // namespace

TEST(DebianPackage, HoldsTheInstallAndDependsOnWhatTheProgramAndItsModuleLink)
{
    if (media::Run("command -v dpkg-deb >/dev/null") != 0)
        GTEST_SKIP() << "dpkg-deb is not installed";
    media::TempDir out;
    std::string output;
    // Bounded: a package gone wrong fails here instead of filling the disk.
    ASSERT_EQ(media::Run("ulimit -f 400000; " + media::Quote(std::string(KORVANE_SOURCE_DIR) + "/scripts/package") +
                             " --from " + media::Quote(KORVANE_BUILD_DIR) + " --out " + media::Quote(out.path()),
                         &output, true),
              0)
        << output;

    // Named after the version the program shows.
    std::string shown, arch;
    ASSERT_EQ(media::Run(media::Quote(KORVANE_BINARY) + " --version", &shown), 0);
    // The prefix is eight characters long. This must stop the test, since substr(8) throws on a
    // shorter string.
    ASSERT_EQ(shown.rfind("Korvane ", 0), 0u) << shown;
    const std::string version = Trimmed(shown.substr(8));
    ASSERT_EQ(media::Run("dpkg --print-architecture", &arch), 0);
    arch = Trimmed(arch);
    const std::string deb = out.File("korvane_" + version + "-1_" + arch + ".deb");
    // The last line printed must be the package's path. The search starts before the closing
    // newline: in "a\nb\n" it finds index 1 and takes "b\n". With a single line, npos + 1 wraps to
    // 0 and the whole output is taken.
    EXPECT_EQ(Trimmed(output.substr(output.rfind('\n', output.size() - 2) + 1)), deb) << output;

    // Every file under /usr, owned by root, the program executable, the rest not.
    output.clear();
    ASSERT_EQ(media::Run("dpkg-deb -c " + media::Quote(deb), &output), 0) << deb;
    std::map<std::string, std::string> modes;
    std::string module;
    for (const std::string& line : Lines(output)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        EXPECT_TRUE(path == "./" || path.rfind("./usr/", 0) == 0) << line;
        modes[path] = mode;
        // 26 is the length of the suffix, and the size test keeps the subtraction from wrapping.
        // The directory between is left open, as it can vary with the architecture.
        if (path.rfind("./usr/lib/", 0) == 0 && path.size() > 26 &&
            path.compare(path.size() - 26, 26, "/korvane/korvane-window.so") == 0)
            module = path;
    }
    // Looking up a path that is not in the map yields an empty mode, so a missing file fails here
    // too.
    EXPECT_EQ(modes["./usr/bin/korvane"], "-rwxr-xr-x");
    ASSERT_FALSE(module.empty()) << "no window module in\n" << output;
    EXPECT_EQ(modes[module], "-rw-r--r--");
    std::vector<std::string> files = {
        "./usr/share/applications/korvane.desktop",
        "./usr/share/metainfo/org.korvane.Korvane.metainfo.xml",
        "./usr/share/man/man1/korvane.1.gz",
        "./usr/share/doc/korvane/copyright",
        "./usr/share/doc/korvane/changelog.Debian.gz",
    };
    for (const std::string& lang : media::CatalogLanguages())
        files.push_back("./usr/share/locale/" + lang + "/LC_MESSAGES/Korvane.mo");
    for (int size : {16, 32, 48, 64, 128, 256})
        files.push_back("./usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                        "/apps/korvane.png");
    for (const std::string& file : files)
        EXPECT_EQ(modes[file], "-rw-r--r--") << file;
    EXPECT_EQ(modes.count("./usr/share/man/man1/korvane.1"), 0u);

    // What the files say: a compressed man page, a machine-readable copyright file,
    // a stripped program that runs.
    media::TempDir root;
    // Unpacking needs neither root nor an installation.
    ASSERT_EQ(media::Run("dpkg-deb -x " + media::Quote(deb) + " " + media::Quote(root.path())), 0);
    output.clear();
    EXPECT_EQ(media::Run("gzip -dc " + media::Quote(root.File("usr/share/man/man1/korvane.1.gz")), &output), 0);
    EXPECT_EQ(output.rfind(".TH KORVANE 1 ", 0), 0u) << output.substr(0, 100);
    output.clear();
    media::Run("cat " + media::Quote(root.File("usr/share/doc/korvane/copyright")), &output);
    EXPECT_EQ(output.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
        << output;
    EXPECT_NE(output.find("\nLicense: GPL-2+\n"), std::string::npos) << output;
    output.clear();
    // Without DISPLAY, to show that --version works with no X display.
    EXPECT_EQ(media::Run("env -u DISPLAY " + media::Quote(root.File("usr/bin/korvane")) + " --version", &output), 0);
    EXPECT_EQ(output, shown);

    // The control fields.
    EXPECT_EQ(Field(deb, "Package"), "korvane");
    EXPECT_EQ(Field(deb, "Version"), version + "-1");
    EXPECT_EQ(Field(deb, "Architecture"), arch);
    EXPECT_EQ(Field(deb, "Recommends"), "mpv | vlc | mplayer");
    const std::set<std::string> depends = PackageNames(Field(deb, "Depends"));
    ASSERT_FALSE(depends.empty());
    const std::set<std::string> tools = {"cmake", "make", "g++", "gcc", "pkg-config", "gettext", "imagemagick",
                                         "xvfb", "ffmpeg", "googletest", "dpkg-dev", "lintian"};
    for (const std::string& name : depends) {
        EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, "-dev") == 0) << name;
        EXPECT_EQ(tools.count(name), 0u) << name;
    }

    // Each library the packaged program and module link comes from a package
    // that Depends names: the toolkit's base library (the program) and its GTK
    // library (the module) among them.
    std::set<std::string> sonames;
    // The listed path starts with "./", so dropping the dot lets it follow the root directory.
    for (const std::string& elf : {root.File("usr/bin/korvane"), root.path() + module.substr(1)}) {
        output.clear();
        ASSERT_EQ(media::Run("objdump -p " + media::Quote(elf), &output), 0) << elf;
        // Both are looked for, as "RUNPATH" does not contain "RPATH".
        EXPECT_EQ(output.find("RPATH"), std::string::npos) << elf;
        EXPECT_EQ(output.find("RUNPATH"), std::string::npos) << elf;
        for (const std::string& line : Lines(output)) {
            std::istringstream fields(line);
            std::string tag, soname;
            fields >> tag >> soname;
            if (tag == "NEEDED")
                sonames.insert(soname);
        }
        output.clear();
        ASSERT_EQ(media::Run("readelf -S --wide " + media::Quote(elf), &output), 0) << elf;
        // Stripping keeps .dynsym, which the loader needs, so .symtab is the table to look for.
        EXPECT_EQ(output.find(" .symtab "), std::string::npos) << elf << " is not stripped";
        EXPECT_EQ(output.find(" .debug_info "), std::string::npos) << elf << " is not stripped";
    }
    bool base = false, gtk = false;
    for (const std::string& soname : sonames) {
        base = base || soname.rfind("libwx_baseu-", 0) == 0;
        gtk = gtk || soname.rfind("libwx_gtk3u_core-", 0) == 0;
        const std::set<std::string> owners = Owners(soname);
        // Stops here because the message below dereferences owners.begin().
        ASSERT_FALSE(owners.empty()) << soname << " comes from no installed package";
        bool named = false;
        // One owner named in Depends is enough.
        for (const std::string& owner : owners)
            named = named || depends.count(owner) > 0;
        EXPECT_TRUE(named) << soname << " (from " << *owners.begin() << ") is not in Depends";
    }
    // Keeps the loop from passing on too little, as when no NEEDED line was read.
    EXPECT_TRUE(base && gtk) << "the program and module link no toolkit library";
}
