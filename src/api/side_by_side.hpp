// The channel runner and its ordering (include/vardel/channels.hpp) under
// the names the internal parts and the tests call them by.
#pragma once

#include "vardel/channels.hpp"

namespace vardel::detail {

using vardel::EachChannel;
using vardel::InChannelOrder;
using vardel::RunSideBySide;

}  // namespace vardel::detail
