// The secure channel: a WebSocket connection (binary messages only) carrying
// Noise_XX_25519_ChaChaPoly_SHA256 transport messages, one Noise message per
// WebSocket message. Used by the control session and by the file channel.
//
// Three parts: the connection (network/websocket.hpp), the handshake
// (network/handshake.hpp) and the channel with its record crypto
// (network/channel.hpp). This header gathers them.
#pragma once

#include "network/channel.hpp"
#include "network/handshake.hpp"
#include "network/websocket.hpp"
