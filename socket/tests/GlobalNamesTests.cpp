// The layer's public names at global scope, as a program that defines
// nothing reaches them: the same entities as those of namespace socket_layer.
#include "CSocket.h"
#include "MessagePump.h"

#include <gtest/gtest.h>

#include <type_traits>

static_assert(std::is_same_v<CSocket, socket_layer::CSocket>);
static_assert(std::is_same_v<CSocketEvents, socket_layer::CSocketEvents>);
static_assert(std::is_same_v<SocketError, socket_layer::SocketError>);
static_assert(std::is_same_v<TaggedValue, socket_layer::TaggedValue>);
static_assert(std::is_same_v<ByteLimit, socket_layer::ByteLimit>);
static_assert(std::is_same_v<SocketState, socket_layer::SocketState>);
static_assert(std::is_same_v<SocketProtocol, socket_layer::SocketProtocol>);
static_assert(StateClosed == socket_layer::StateClosed && StateListening == socket_layer::StateListening &&
              StateResolvingHost == socket_layer::StateResolvingHost &&
              StateHostResolved == socket_layer::StateHostResolved &&
              StateConnecting == socket_layer::StateConnecting && StateConnected == socket_layer::StateConnected &&
              StateClosing == socket_layer::StateClosing && StateError == socket_layer::StateError);
static_assert(ProtocolTcp == socket_layer::ProtocolTcp && ProtocolUdp == socket_layer::ProtocolUdp);
static_assert(SocketEvent::Close == FD_CLOSE && SocketErrors::WrongProtocolOrState == 40006 && VarType::Text == 8);

namespace
{
class Receiver : public CSocketEvents
{
};

TEST(GlobalNames, AProgramWithoutTheSwitchUsesTheLayerByItsGlobalNames)
{
    const std::shared_ptr<CSocket> socket = CSocket::Create();
    Receiver receiver;
    socket->Events(&receiver);
    socket->Protocol(ProtocolUdp);
    EXPECT_EQ(socket->State(), StateClosed);
    EXPECT_EQ(socket->Protocol(), ProtocolUdp);
    const TaggedValue text("abc");
    EXPECT_EQ(text.Type(), VarType::Text);
    const SocketError error(SocketErrors::Overflow, "CSocket.Test", SocketErrors::OverflowText);
    EXPECT_EQ(error.Number(), 6);
    EXPECT_EQ(&PumpMessagesUntil, &socket_layer::PumpMessagesUntil);
    EXPECT_TRUE(PumpMessagesUntil([] { return true; }, std::chrono::milliseconds(0)));
}
} // namespace
