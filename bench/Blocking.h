#pragma once

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

/** rabbitmq-c's blocking calls, as the programs that are yardsticks use them: what fails is an exception. */
namespace blocking
{

constexpr amqp_channel_t channel = 1;

inline void Require(bool holds, const char* what)
{
    if (!holds)
    {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

inline void Require(const amqp_rpc_reply_t& reply, const char* what)
{
    Require(reply.reply_type == AMQP_RESPONSE_NORMAL, what);
}

/** Not connected yet. @param authorities the file of certificates by which the broker is known; empty is no TLS. */
inline amqp_socket_t* NewSocket(amqp_connection_state_t connection, const std::string& authorities)
{
    if (authorities.empty())
    {
        return amqp_tcp_socket_new(connection);
    }
    amqp_socket_t* socket = amqp_ssl_socket_new(connection);
    Require(amqp_ssl_socket_set_cacert(socket, authorities.c_str()) == AMQP_STATUS_OK, "reading the authorities");
    return socket;
}

/** A connection to amqp://user:password@host:port/vhost, or amqps: with authorities, with one open channel. */
inline amqp_connection_state_t Connect(std::string url, const std::string& authorities = "")
{
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    const bool isRead = amqp_parse_url(url.data(), &info) == AMQP_STATUS_OK;
    Require(isRead && (info.ssl != 0) == !authorities.empty(), "reading the URL");
    amqp_connection_state_t connection = amqp_new_connection();
    amqp_socket_t* socket = NewSocket(connection, authorities);
    Require(amqp_socket_open(socket, info.host, info.port) == AMQP_STATUS_OK, "connecting");
    const char* vhost = *info.vhost == '\0' ? "/" : info.vhost;
    Require(amqp_login(connection, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password), "login");
    amqp_channel_open(connection, channel);
    Require(amqp_get_rpc_reply(connection), "opening a channel");
    return connection;
}

/** Starts to consume; what is acknowledged is up to the caller. */
inline void Consume(amqp_connection_state_t connection, const std::string& queue, std::uint16_t prefetch)
{
    amqp_basic_qos(connection, channel, 0, prefetch, 0);
    Require(amqp_get_rpc_reply(connection), "setting the prefetch");
    amqp_basic_consume(
        connection, channel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    Require(amqp_get_rpc_reply(connection), "consuming");
}

} // namespace blocking
