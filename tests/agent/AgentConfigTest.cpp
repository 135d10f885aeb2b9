#include "agent/AgentConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace VtxQel
{
namespace
{

class AgentConfigTest : public testing::Test
{
  protected:
    AgentConfigTest()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-config-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        file = folder / "qel.toml";
    }
    ~AgentConfigTest() override { std::filesystem::remove_all(folder); }

    AgentConfig Load(const std::string& text)
    {
        std::ofstream(file) << text;
        return LoadAgentConfig(file.string());
    }
    /** What is wrong with it, without the file's name. */
    std::string ProblemsOf(const std::string& text)
    {
        try
        {
            Load(text);
            return "none";
        }
        catch (const ConfigError& error)
        {
            std::string problems = error.what();
            for (std::size_t at = 0; (at = problems.find(file.string())) != std::string::npos;)
            {
                problems.erase(at, file.string().size());
            }
            return problems;
        }
    }

    std::filesystem::path folder;
    std::filesystem::path file;
    const std::string least = "[agent]\nid = \"h1\"\n[broker]\nurls = [\"amqp://127.0.0.1:5672\"]\n";
};

TEST_F(AgentConfigTest, TheLeastFileHasSoundDefaults)
{
    const AgentConfig config = Load(least);
    EXPECT_EQ(config.broker.names.clientQueue, "qel.client.h1");
    EXPECT_EQ(config.broker.names.priorityQueue, "qel.priority.h1");
    EXPECT_EQ(config.broker.names.deadLetterQueue, "qel.client.h1.dead");
    EXPECT_EQ(config.broker.names.exchange, "qel");
    EXPECT_EQ(config.broker.queueType, "quorum");
    EXPECT_EQ(config.management.replyTo, "qel.client.h1");
    EXPECT_EQ(config.logLevel, 4);
    EXPECT_TRUE(config.warnings.empty());
}

TEST_F(AgentConfigTest, AnUnknownKeyIsNamedWithItsPlaceAndASuggestion)
{
    EXPECT_EQ(
        ProblemsOf(least + "prefetsch = 5\n"),
        ":5:1: broker.prefetsch is not a key that is known: did you mean broker.prefetch?");
}

TEST_F(AgentConfigTest, AnUnknownSectionIsAnError)
{
    EXPECT_NE(ProblemsOf(least + "[brokers]\nx = 1\n").find(":5:2: brokers is not a key"), std::string::npos);
}

TEST_F(AgentConfigTest, AValueOutOfRangeNamesTheRange)
{
    EXPECT_EQ(ProblemsOf(least + "prefetch = 0\n"), ":5:12: broker.prefetch must be a whole number from 1 to 65535");
}

TEST_F(AgentConfigTest, AWrongWordIsAnError)
{
    EXPECT_NE(ProblemsOf(least + "queue_type = \"quorun\"\n").find("did you mean quorum?"), std::string::npos);
}

TEST_F(AgentConfigTest, EveryProblemIsReportedAtOnce)
{
    const std::string problems = ProblemsOf("[broker]\nurls = []\nprefetch = \"many\"\n");
    EXPECT_NE(problems.find("agent.id must be given"), std::string::npos);
    EXPECT_NE(problems.find("broker.urls must list at least one URL"), std::string::npos);
    EXPECT_NE(problems.find(":3:12: broker.prefetch must be a whole number"), std::string::npos);
}

TEST_F(AgentConfigTest, AFileThatIsNotTomlIsNamedWithItsPlace)
{
    EXPECT_EQ(ProblemsOf("[agent\nid = 1\n").find(":1:"), 0U);
}

TEST_F(AgentConfigTest, AFileThatIsMissingIsSaidSo)
{
    try
    {
        LoadAgentConfig((folder / "absent.toml").string());
        FAIL() << "no error";
    }
    catch (const ConfigError& error)
    {
        EXPECT_NE(std::string(error.what()).find("cannot be read: No such file"), std::string::npos) << error.what();
    }
}

TEST_F(AgentConfigTest, AMalformedUrlIsAnErrorThatKeepsItsSecret)
{
    const std::string problems = ProblemsOf("[agent]\nid = \"h1\"\n[broker]\nurls = [\"http://u:secret@127.0.0.1\"]\n");
    EXPECT_NE(problems, "none");
    EXPECT_EQ(problems.find("secret"), std::string::npos) << problems;
}

TEST_F(AgentConfigTest, ThePasswordIsTheFirstLineOfItsFile)
{
    std::ofstream(folder / "password") << "hidden\nrest\n";
    const AgentConfig config = Load(least + "password_file = \"" + (folder / "password").string() + "\"\n");
    EXPECT_EQ(config.broker.link.password, "hidden");
}

TEST_F(AgentConfigTest, APasswordFileThatEverybodyCanReadIsWarnedOf)
{
    std::ofstream(folder / "password") << "hidden\n";
    std::filesystem::permissions(folder / "password", std::filesystem::perms(0644));
    const AgentConfig config = Load(least + "password_file = \"" + (folder / "password").string() + "\"\n");
    ASSERT_EQ(config.warnings.size(), 1U);
    EXPECT_NE(config.warnings.front().find("can be read by everybody"), std::string::npos);
}

TEST_F(AgentConfigTest, AnUnencryptedConnectionToAnotherHostIsWarnedOf)
{
    const AgentConfig config = Load("[agent]\nid = \"h1\"\n[broker]\nurls = [\"amqp://broker.example\"]\n");
    ASSERT_EQ(config.warnings.size(), 1U);
    EXPECT_NE(config.warnings.front().find("not encrypted"), std::string::npos);
}

TEST_F(AgentConfigTest, EncryptedAndUnencryptedUrlsTogetherAreWarnedOf)
{
    const auto warningsOf = [this](const std::string& urls)
    { return Load("[agent]\nid = \"h1\"\n[broker]\nurls = [" + urls + "]\n").warnings; };
    EXPECT_NE(warningsOf(R"("amqps://a.example", "amqp://b.example")").back().find("mixes amqps"), std::string::npos);
    EXPECT_EQ(warningsOf(R"("amqps://a.example", "amqps://b.example")").size(), 0U);
    EXPECT_EQ(warningsOf(R"("amqps://a.example", "amqp://localhost")").size(), 0U);
}

TEST_F(AgentConfigTest, AClientCertificateNeedsItsKey)
{
    std::ofstream(folder / "cert.pem") << "x";
    EXPECT_NE(
        ProblemsOf(least + "[broker.tls]\ncertificate_file = \"" + (folder / "cert.pem").string() + "\"\n")
            .find("needs both certificate_file and key_file"),
        std::string::npos);
}

TEST_F(AgentConfigTest, EachTlsFileThatCannotBeUsedIsNamedWithItsKey)
{
    std::ofstream(folder / "empty.pem").flush();
    const std::string empty = (folder / "empty.pem").string();
    const std::string problems = ProblemsOf(
        least + "[broker.tls]\nca_file = \"/nonexistent/ca.pem\"\ncertificate_file = \"" + empty + "\"\nkey_file = \"" +
        empty + "\"\n");
    EXPECT_NE(
        problems.find(":6:11: broker.tls.ca_file names /nonexistent/ca.pem, which cannot be read: No such file"),
        std::string::npos)
        << problems;
    EXPECT_NE(
        problems.find(":7:20: broker.tls.certificate_file names " + empty + ", which holds no sound certificate"),
        std::string::npos)
        << problems;
    EXPECT_NE(
        problems.find(":8:12: broker.tls.key_file names " + empty + ", which holds no private key"), std::string::npos)
        << problems;
}

TEST_F(AgentConfigTest, TheLoopProbeIsSentUnlessTurnedOff)
{
    EXPECT_EQ(Load(least).broker.loopProbe.interval, std::chrono::seconds(30));
    EXPECT_EQ(Load(least).broker.loopProbe.deadline, std::chrono::seconds(10));
    EXPECT_EQ(Load(least + "loop_probe_seconds = 0\n").broker.loopProbe.interval, std::chrono::seconds(0));
    EXPECT_NE(ProblemsOf(least + "loop_probe_deadline_seconds = 0\n"), "none");
}

TEST_F(AgentConfigTest, TheAdminEndpointListensOnTheLoopbackInterfaceOnly)
{
    EXPECT_EQ(Load(least).adminListen, "");
    EXPECT_EQ(Load(least + "[admin]\nlisten = \"[::1]:9477\"\n").adminListen, "[::1]:9477");
    const std::string problem = ProblemsOf(least + "[admin]\nlisten = \"0.0.0.0:9477\"\n");
    EXPECT_NE(problem.find(":6:"), std::string::npos) << problem;
    EXPECT_NE(problem.find("admin.listen"), std::string::npos) << problem;
    EXPECT_NE(problem.find("loopback"), std::string::npos) << problem;
}

TEST_F(AgentConfigTest, ControlUsersAreEverybodyUnlessListed)
{
    EXPECT_TRUE(Load(least).broker.controlUsers.empty());
    EXPECT_EQ(
        Load(least + "control_users = [\"plane\", \"spare\"]\n").broker.controlUsers,
        (std::vector<std::string>{"plane", "spare"}));
}

TEST_F(AgentConfigTest, AControlUserWithoutANameIsAnError)
{
    EXPECT_EQ(
        ProblemsOf(least + "control_users = [\"plane\", \"\"]\n"),
        ":5:17: broker.control_users must list names of 1 to 255 bytes");
}

} // namespace
} // namespace VtxQel
