/*
 * Gives each sentinel error its one shared definition, since callers recognise them by identity;
 * the text becomes part of the messages that wrap them.
 */
#include "engine/contracts.hpp"

namespace tolvin {

const Error ErrContainerNotFound = Error::New("container not found");
const Error ErrContainerRunning = Error::New("container is running");
const Error ErrInvalidComputedIP = Error::New("invalid computed IP");
const Error ErrInvalidTags = Error::New("invalid guest tags");
const Error ErrNameTaken = Error::New("name taken");
const Error ErrConfigLost = Error::New("caddy lost its configuration on restart");

}  // namespace tolvin
