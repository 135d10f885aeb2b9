#include "broker/BrokerUrl.h"

#include "common/QelException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace VtxQel
{

TEST(BrokerUrl, TellsEveryPartOfAUrl)
{
    const BrokerUrl url = BrokerUrl::Parse("amqp://u%40x:p%2Fw@broker.example:5673/a%2Fb");
    EXPECT_EQ(url.user, "u@x");
    EXPECT_EQ(url.password, "p/w");
    EXPECT_EQ(url.host, "broker.example");
    EXPECT_EQ(url.port, 5673);
    EXPECT_EQ(url.vhost, "a/b");
    EXPECT_FALSE(url.tls);
}

TEST(BrokerUrl, DefaultsArePortAndVirtualHostOfTheScheme)
{
    EXPECT_EQ(BrokerUrl::Parse("amqp://h").port, 5672);
    EXPECT_EQ(BrokerUrl::Parse("amqps://h").port, 5671);
    EXPECT_TRUE(BrokerUrl::Parse("amqps://h").tls);
    EXPECT_EQ(BrokerUrl::Parse("amqp://h").vhost, "/");
    EXPECT_EQ(BrokerUrl::Parse("amqp://h/").vhost, "/");
    EXPECT_EQ(BrokerUrl::Parse("amqp://h/%2f").vhost, "/");
}

TEST(BrokerUrl, AUserThatIsNamedIsToldFromTheDefault)
{
    EXPECT_TRUE(BrokerUrl::Parse("amqps://guest@h").namesUser);
    EXPECT_TRUE(BrokerUrl::Parse("amqps://guest:guest@h").namesUser);
    EXPECT_FALSE(BrokerUrl::Parse("amqps://h").namesUser);
    EXPECT_EQ(BrokerUrl::Parse("amqps://h").user, "guest");
}

TEST(BrokerUrl, PrintableFormHasNoSecrets)
{
    EXPECT_EQ(BrokerUrl::Parse("amqp://user:secret@h:1/v").Printable(), "amqp://h:1/v");
    EXPECT_EQ(BrokerUrl::Parse("amqps://user:secret@h").Printable(), "amqps://h:5671/");
    EXPECT_EQ(BrokerUrl::Parse("amqp://[::1]:99/").Printable(), "amqp://[::1]:99/");
}

TEST(BrokerUrl, AMalformedUrlIsNamedWithoutItsSecrets)
{
    for (const char* bad :
         {"http://user:secret@h", "amqp://user:secret@h:99999/", "user:secret@h", "amqp://user:secret@h/v?x=1"})
    {
        try
        {
            BrokerUrl::Parse(bad);
            ADD_FAILURE() << bad << " was accepted";
        }
        catch (const RmqConnectionException& e)
        {
            EXPECT_THAT(std::string(e.what()), testing::HasSubstr("malformed broker URL"));
            EXPECT_THAT(std::string(e.what()), testing::Not(testing::HasSubstr("secret")));
        }
    }
}

TEST(BrokerUrl, AMalformedUrlIsShownOnOneLineToItsEnd)
{
    try
    {
        BrokerUrl::Parse(std::string("no\0url\nat all", 13));
        ADD_FAILURE() << "accepted";
    }
    catch (const RmqConnectionException& e)
    {
        EXPECT_STREQ(
            e.what(), "malformed broker URL: no\\x00url\\x0aat all: it must be amqp://HOST:PORT/VHOST or amqps://...");
    }
}

} // namespace VtxQel
