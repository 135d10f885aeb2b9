#include "tools/ProgramRun.h"
#include "tools/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace VtxQel
{

namespace
{

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* unreachable = "amqp://127.0.0.1:1/";

/** Every long option that a help text offers, without those that all programs have. */
std::set<std::string> OptionsIn(const std::string& help)
{
    static const std::regex option("--[a-z][a-z-]+");
    std::set<std::string> options;
    for (std::sregex_iterator found(help.begin(), help.end(), option); found != std::sregex_iterator(); ++found)
    {
        options.insert(found->str());
    }
    return options;
}

} // namespace

TEST(CommandLine, HelpAndVersionSucceed)
{
    const ProgramResult help = RunQelctl({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* verb :
         {"status", "apps", "routes", "explain", "plan", "health", "doctor", "log-level", "diagnostics", "ping",
          "configure", "plane", "reassign", "publish", "attach", "dev", "dead-letters"})
    {
        EXPECT_THAT(help.out, HasSubstr(verb));
        EXPECT_EQ(RunQelctl({verb, "--help"}).status, 0) << verb;
    }
    const ProgramResult version = RunQelctl({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, StartsWith("qelctl "));
}

TEST(CommandLine, TheManualPageDescribesEveryOption)
{
    std::ifstream file(QELCTL_MANUAL);
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::set<std::string> described = OptionsIn(std::regex_replace(source, std::regex("\\\\-"), "-"));
    std::set<std::string> offered = OptionsIn(RunQelctl({"--help"}).out);
    for (const char* verb :
         {"status", "apps", "routes", "explain", "plan", "health", "doctor", "log-level", "diagnostics", "ping",
          "configure", "plane", "reassign", "publish", "attach", "dev"})
    {
        offered.merge(OptionsIn(RunQelctl({verb, "--help"}).out));
    }
    for (const char* verb : {"list", "show", "replay", "purge"})
    {
        offered.merge(OptionsIn(RunQelctl({"dead-letters", verb, "--help"}).out));
    }

    EXPECT_GT(offered.size(), 20U);
    EXPECT_EQ(described, offered);
}

TEST(CommandLine, WhatMakesNoSenseEndsWithStatusTwoAndAReason)
{
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"frobnicate"},
        {"routes", "--limit", "0"},
        {"explain"},
        {"plan", "a", "web"},
        {"plan", "a", "no/name", "f.json"},
        {"log-level", "8"},
        {"diagnostics"},
        {"ping"},
        {"ping", "a", "b"},
        {"ping", "a", "--count", "0", "--broker", unreachable},
        {"ping", "a", "--count", "many", "--broker", unreachable},
        {"--timeout", "0", "ping", "a", "--broker", unreachable},
        {"configure", "a", "web"},
        {"configure", "a", "no/name", "f.json", "--check"},
        {"plane", "--broker", unreachable},
        {"plane", ".", "--queue", "q", "--broker", unreachable},
        {"publish", "--broker", unreachable},
        {"publish", "body", "--body-file", "f", "--broker", unreachable},
        {"publish", "body", "--header", "novalue", "--broker", unreachable},
        {"publish", "body", "--priority", "256", "--broker", unreachable},
        {"attach"},
        {"attach", std::string(65, 'a')},
        {"attach", "web", "--verdict", "maybe"},
        {"attach", "web", "--retry-delay-ms", "3600001"},
        {"attach", "web", "--socket", "x", "--runtime-directory", "y"},
        {"attach", "web", "--rule", "type:done"},
        {"attach", "web", "--nonsense"},
        {"dev"},
        {"dev", "no/name"},
        {"dev", "web", "--port", "65536"},
        {"dead-letters"},
        {"dead-letters", "list"},
        {"dead-letters", "list", "a", "--limit", "0", "--broker", unreachable},
        {"dead-letters", "list", "a", "--limit", "65536", "--broker", unreachable},
        {"dead-letters", "show", "a", "--broker", unreachable},
        {"dead-letters", "show", "a", "0", "--broker", unreachable},
        {"dead-letters", "show", "a", "1", "--message-id", "m", "--broker", unreachable},
        {"dead-letters", "replay", "a", "--broker", unreachable},
        {"dead-letters", "replay", "a", "--all", "--to", "nowhere", "--broker", unreachable},
        {"dead-letters", "replay", "a", "--all", "--reason", "r", "--broker", unreachable},
        {"dead-letters", "purge", "a", "--yes", "--broker", unreachable},
        {"dead-letters", "purge", "a", "--all", "--message-id", "m", "--broker", unreachable}};
    for (const std::vector<std::string>& line : lines)
    {
        const ProgramResult result = RunQelctl(line);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(line) << result.err;
        EXPECT_NE(result.err, "") << ::testing::PrintToString(line);
        EXPECT_EQ(result.out, "") << ::testing::PrintToString(line);
    }
}

TEST(CommandLine, AVerbForTheBrokerWantsToKnowTheBroker)
{
    const std::vector<std::vector<std::string>> lines = {
        {"ping", "a"}, {"reassign", "a"}, {"publish", "body"}, {"plane", "."}};
    for (const std::vector<std::string>& line : lines)
    {
        const ProgramResult result = RunQelctl(line);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "qelctl: no broker is named: give --broker URL or set QEL_BROKER_URL\n");
    }
}

TEST(CommandLine, AMalformedBrokerUrlIsToldWithoutItsPassword)
{
    const ProgramResult result = RunQelctl({"ping", "a", "--broker", "http://me:secret@host/"});

    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("malformed broker URL"));
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("secret")));
}

TEST(CommandLine, APasswordFileThatIsNotThereIsNamed)
{
    const ProgramResult result = RunQelctl({"ping", "a", "--broker", unreachable, "--password-file", "absent"});

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("the password file absent cannot be read: No such file or directory"));
}

TEST(CommandLine, CheckingAConfigurationNeedsNoBroker)
{
    const TemporaryFolder folder;
    const std::string file = folder.Write("web.json", R"({"topicInfo": [{"topic": "a"}], "queueName": ["q"]})");

    const ProgramResult text = RunQelctl({"configure", "host-1", "web", file, "--check"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "configuration of web (1 topics, 1 queues) is well-formed\n");

    const ProgramResult json = RunQelctl({"configure", "host-1", "web", file, "--check", "--json"});
    EXPECT_EQ(
        nlohmann::json::parse(json.out),
        nlohmann::json::parse(
            R"({"agent": "host-1", "application": "web", "topics": 1, "queues": 1, "confirmed": false})"));
}

TEST(CommandLine, AWrongConfigurationEndsWithStatusOneAndThePlace)
{
    const TemporaryFolder folder;
    const std::string file = folder.Write("web.json", R"({"topicInfo": [{"topic": "a", "priority": 1.5}]})");

    const ProgramResult result = RunQelctl({"configure", "host-1", "web", file, "--check"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.err, "qelctl: " + file + ":1:43: topicInfo[0].priority: must be a whole number from 0 to 4294967295\n");
}

TEST(CommandLine, AFileThatIsNotThereIsNamed)
{
    const ProgramResult result = RunQelctl({"configure", "host-1", "web", "absent.json", "--check"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "qelctl: absent.json cannot be read: No such file or directory\n");
}

TEST(CommandLine, AttachWithoutASocketSaysWhereItLooked)
{
    const TemporaryFolder folder;

    const ProgramResult result = RunQelctl({"attach", "web", "--runtime-directory", folder.Path("run")});

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("qelctl: there is no socket " + folder.Path("run/apps/web.sock") + ": is the"));
}

TEST(CommandLine, AttachRefusesWhatIsNoSocket)
{
    const TemporaryFolder folder;
    const std::string file = folder.Write("web.sock", "");

    const ProgramResult result = RunQelctl({"attach", "web", "--socket", file});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "qelctl: " + file + " is not a socket\n");
}

TEST(CommandLine, ASocketPathBeyondTheSystemsLimitIsRefused)
{
    const std::string path = "/" + std::string(107, 's');

    const ProgramResult result = RunQelctl({"attach", "web", "--socket", path});

    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("has 108 bytes, the system's limit is 107"));
}

} // namespace VtxQel
