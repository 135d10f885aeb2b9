#include "broker/LinkHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace VtxQel
{

namespace
{

DesiredTopology OneQueue(const std::string& name, std::uint16_t prefetch)
{
    DesiredTopology desired;
    desired.ownQueues = {Queue(name, prefetch)};
    return desired;
}

} // namespace

TEST(LinkStop, SettlementsAndPublishesAreFlushed)
{
    const std::string queue = Unique("queue");
    TestLink link(OneQueue(queue, 1000));
    for (int i = 0; i < 100; ++i)
    {
        link.Send(queue, "x");
    }
    ASSERT_TRUE(link.Listener().WaitForDeliveries(100));
    link->StopConsuming();
    std::atomic<int> confirmed{0};
    for (std::size_t i = 0; i < 100; ++i)
    {
        link->Settle(link.Listener().Delivery(i).tag, SettleAs::ack);
        OutgoingMessage message;
        message.routingKey = queue;
        link->Publish(
            std::move(message),
            [&](PublishResult result, const std::string&) { confirmed += result == PublishResult::confirmed ? 1 : 0; });
    }
    link->Stop(PATIENCE);
    EXPECT_EQ(confirmed, 100);
    TestLink other;
    EXPECT_EQ(other.Count(queue), 100U) << "exactly the new ones";
}

TEST(LinkStop, WhatIsNotSettledStaysWithTheBroker)
{
    const std::string queue = Unique("queue");
    TestLink link(OneQueue(queue, 10));
    link.Send(queue, "x");
    ASSERT_TRUE(link.Listener().WaitForDeliveries(1));
    link->Stop(std::chrono::seconds(5));
    TestLink other;
    EXPECT_EQ(other.Count(queue), 1U);
}

TEST(LinkStop, WaitingRequestsAndPublishesAreAnswered)
{
    LinkSettings settings = NodeSettings();
    settings.urls = {"amqp://guest:guest@no-such-host.invalid"};
    RecordingListener listener;
    BrokerLink link(settings, listener);
    link.Start();
    auto bound = std::async(std::launch::async, [&] { return link.Bind({{"q", "e", "t"}}, PATIENCE).front(); });
    std::promise<PublishResult> published;
    link.Publish({}, [&](PublishResult result, const std::string&) { published.set_value(result); });
    EXPECT_EQ(bound.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    link.Stop(std::chrono::milliseconds(0));
    EXPECT_EQ(bound.get().answer, Answer::unanswered);
    EXPECT_EQ(published.get_future().get(), PublishResult::timedOut);
}

TEST(LinkStop, AfterTheStopEverythingIsAnsweredAtOnce)
{
    TestLink link;
    link->Stop(std::chrono::seconds(5));
    link->Stop(std::chrono::seconds(5));
    EXPECT_EQ(link->Bind({{"q", "e", "t"}}, PATIENCE).front().answer, Answer::unanswered);
    EXPECT_EQ(link.Publish({}).first, PublishResult::timedOut);
    link->Settle({1, 1}, SettleAs::ack);
    link->MoveTo(0);
    link->PauseReading(true);
    EXPECT_FALSE(link->Status().connected);
}

TEST(LinkStop, ALinkThatWasNeverStartedStops)
{
    RecordingListener listener;
    BrokerLink link(NodeSettings(), listener);
    link.Stop(std::chrono::seconds(5));
    EXPECT_EQ(link.Bind({{"q", "e", "t"}}, PATIENCE).front().answer, Answer::unanswered);
}

TEST(LinkStopDeathTest, ExitFromAnyThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string queue = Unique("queue");
            auto link = std::make_unique<TestLink>(OneQueue(queue, 1000));
            for (int i = 0; i < 1000; ++i)
            {
                OutgoingMessage message;
                message.routingKey = queue;
                (*link)->Publish(std::move(message), [](PublishResult, const std::string&) {});
            }
            link->Listener().WaitForDeliveries(10);
            std::async(std::launch::async, [] { std::exit(0); }).get();
        },
        testing::ExitedWithCode(0), "");
}

} // namespace VtxQel
