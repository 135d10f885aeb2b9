#include "broker/LinkHarness.h"
#include "common/QelException.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace VtxQel
{

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

namespace
{

/** Why a link to this URL gives up. */
std::string WhyNot(const std::string& url)
{
    LinkSettings settings = NodeSettings();
    settings.urls = {url};
    settings.firstConnectDeadline = std::chrono::seconds(2);
    RecordingListener listener;
    BrokerLink link(settings, listener);
    link.Start();
    return listener.WaitForGaveUp().value_or("never gave up");
}

/** A port on which nobody listens. */
std::string ClosedPort()
{
    boost::asio::io_context io;
    const boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return std::to_string(acceptor.local_endpoint().port());
}

} // namespace

TEST(LinkConnect, NobodyListening)
{
    const std::string port = ClosedPort();
    EXPECT_THAT(
        WhyNot("amqp://guest:guest@127.0.0.1:" + port), HasSubstr("127.0.0.1:" + port + ": Connection refused"));
}

TEST(LinkConnect, UnknownHost)
{
    EXPECT_THAT(WhyNot("amqp://guest:guest@no-such-host.invalid"), HasSubstr("cannot resolve no-such-host.invalid"));
}

TEST(LinkConnect, WrongPassword)
{
    EXPECT_THAT(
        WhyNot(NodeUrl("amqp", "guest:topsecret", "")),
        AllOf(HasSubstr("login refused: 403"), Not(HasSubstr("topsecret"))));
}

TEST(LinkConnect, UnknownVirtualHost)
{
    EXPECT_THAT(WhyNot(NodeUrl("amqp", "guest:guest", "nowhere")), HasSubstr("virtual host nowhere refused: 530"));
}

TEST(LinkConnect, ARefusedLoginIsToldAndTriedAgain)
{
    const std::string user = Unique("user");
    LinkSettings settings = NodeSettings();
    settings.urls = {NodeUrl("amqp", user + ":secret", "")};
    RecordingListener listener;
    BrokerLink link(settings, listener);
    link.Start();
    EXPECT_TRUE(listener.WaitForLoginRefused("login refused: 403"));

    Rabbitmqctl("add_user " + user + " secret");
    EXPECT_TRUE(listener.WaitForLoginRefused("virtual host / refused: 530"));
    Rabbitmqctl("set_permissions " + user + " '.*' '.*' '.*'");
    EXPECT_TRUE(listener.WaitForRestored(1));
}

TEST(LinkConnect, TlsToAPortThatDoesNotSpeakIt)
{
    EXPECT_THAT(WhyNot(NodeUrl("amqps", "guest:guest", "")), HasSubstr("TLS: "));
}

TEST(LinkConnect, TlsFilesThatCannotBeRead)
{
    LinkSettings settings = NodeSettings();
    settings.urls = {NodeUrl("amqps", "guest:guest", "")};
    settings.tls.caFile = "/nonexistent/ca.pem";
    settings.firstConnectDeadline = std::chrono::milliseconds(200);
    RecordingListener listener;
    BrokerLink link(settings, listener);
    link.Start();
    EXPECT_THAT(
        listener.WaitForGaveUp().value_or(""),
        HasSubstr("TLS: /nonexistent/ca.pem cannot be read: No such file or directory"));
}

TEST(LinkConnect, AMalformedUrlIsThrownAtTheStart)
{
    LinkSettings settings = NodeSettings();
    settings.urls = {NodeUrl(), "nonsense"};
    RecordingListener listener;
    BrokerLink link(settings, listener);
    EXPECT_THROW(link.Start(), RmqConnectionException);
}

TEST(LinkConnect, UserAndPasswordOfTheSettingsReplaceThoseOfTheUrl)
{
    LinkSettings settings = NodeSettings();
    settings.urls = {NodeUrl("amqp", "nobody:wrong", "")};
    settings.user = "guest";
    settings.password = "guest";
    TestLink link({}, settings);
    EXPECT_TRUE(link->Status().connected);
}

TEST(LinkConnect, TheNextUrlIsTriedWhenOneFails)
{
    LinkSettings settings = NodeSettings();
    settings.urls = {"amqp://guest:guest@127.0.0.1:" + ClosedPort(), NodeUrl()};
    TestLink link({}, settings);
    EXPECT_EQ(link->Status().urlIndex, 1U);
    EXPECT_TRUE(link->Status().restored);
    EXPECT_THAT(link->Status().url, Not(HasSubstr("guest")));
}

TEST(LinkConnect, TheBrokersToolsShowWhoWeAre)
{
    LinkSettings settings = NodeSettings();
    TestLink link({}, settings);
    const std::string connections = Rabbitmqctl("list_connections client_properties timeout");
    EXPECT_THAT(connections, HasSubstr(settings.connectionName));
    EXPECT_THAT(connections, HasSubstr("{\"product\",\"qel\"}"));
    EXPECT_THAT(connections, HasSubstr("{\"consumer_cancel_notify\",true}"));
}

} // namespace VtxQel
