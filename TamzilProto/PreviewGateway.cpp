#include "TamzilProto/PreviewGateway.hpp"

#include "TamzilProto/MessageDecoding.hpp"

#include <stdexcept>

namespace tamzil::proto {

PreviewGateway::Serializer PreviewGateway::binarySerializer() {
    return [](const ClientMessage& message, std::string& into) {
        if (!message.SerializeToString(&into))
            throw std::length_error("a " + ClientMessage::descriptor()->full_name() + " over 2 GiB cannot be encoded");
    };
}

PreviewGateway::Deserializer PreviewGateway::binaryDeserializer() {
    return [](std::string_view bytes) { return decode<ServerMessage>(bytes); };
}

PreviewGateway::CallOptions PreviewGateway::CallOptions::host() {
    CallOptions options;
    options.maxRequestMessageBytes = maxMessageBytes;
    options.maxResponseMessageBytes = maxMessageBytes;
    return options;
}

grpc::ChannelArguments PreviewGateway::channelArguments() {
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(static_cast<int>(maxMessageBytes));
    arguments.SetMaxSendMessageSize(static_cast<int>(maxMessageBytes));
    return arguments;
}

}  // namespace tamzil::proto
