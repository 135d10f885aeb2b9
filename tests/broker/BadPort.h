#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <thread>

namespace VtxQel
{

/** A port in a broker's place that is of no use, in one way or another. */
class BadPort
{
  public:
    enum class Habit
    {
        refuses,
        hangsUp,
        isSilent
    };

    explicit BadPort(Habit habit);
    ~BadPort();
    BadPort(const BadPort&) = delete;
    BadPort& operator=(const BadPort&) = delete;

    std::string Url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(m_port); }

  private:
    void HangUp();

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace VtxQel
