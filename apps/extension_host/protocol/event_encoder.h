#pragma once
// The encoded members of an event, written straight from its fields: every relayed event is
// encoded once on its way, and the general encoder builds a JSON tree first. Gives exactly what
// encode_msg_members gives, for every message (those that are not events go to it).
#include "extension_host/protocol/msg.h"
#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {

EncodedMembers encode_event_members(const Msg& msg);

}  // namespace drel::ext_host
