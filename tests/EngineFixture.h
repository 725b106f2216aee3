// An engine with its log captured, and a temporary folder for its files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/string.h>

#include "AviBuilder.h"
#include "KorvaneCore.h"
#include "MediaTools.h"

// Pairs a message with the flag handed over beside it, so a test can check either one.
struct Logged
{
    wxString text;
    bool notify;
};

struct EngineFixture : ::testing::Test
{
    media::TempDir dir;
    KorvaneCore engine;
    std::vector<Logged> log;

    void SetUp() override
    {
        // Messages land in log in the order the engine sends them. The hook keeps a pointer to
        // this fixture, so the fixture must not move.
        engine.log_hook = [this](const wxString& t, bool n) { log.push_back({t, n}); };
    }

    std::string Put(const std::string& name, const avitest::Bytes& bytes)
    {
        const std::string path = dir.File(name);
        avitest::WriteFile(path, bytes);
        return path;
    }

    int CountLogged(const wxString& text) const
    {
        // Compares whole texts and ignores notify; part of a message does not count.
        int n = 0;
        for (const Logged& l : log)
            n += l.text == text ? 1 : 0;
        return n;
    }
    bool HasLogged(const wxString& text) const { return CountLogged(text) > 0; }
};
