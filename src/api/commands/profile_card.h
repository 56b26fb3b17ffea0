// The own avatar and profile card: set the card, set or clear the avatar (each pushes the change
// to every verified contact and answers the own profile with the stored change in it); and the
// queries of a verified contact's card or avatar.
#pragma once

#include "api/context.h"
#include "shell/shell.h"

namespace halvo::api {

// Takes `profileExtensions` (a profile card); an invalid card is invalid_profile_extensions and
// changes nothing.
void set_my_profile_extensions(CommandContext& context, const shell::InvokeRequest& request,
                               shell::Responder& responder);
// Takes `jpegBase64`: a JPEG, PNG or WebP picture of at most 256 KiB and 512 pixels a side, in
// standard base64; stored as a JPEG within 192 x 192 pixels. Anything else is
// invalid_avatar_image.
void set_my_avatar_jpeg(CommandContext& context, const shell::InvokeRequest& request,
                        shell::Responder& responder);
// Removes the own avatar; its version goes up also when there was none.
void clear_my_avatar(CommandContext& context, const shell::InvokeRequest& request,
                     shell::Responder& responder);
// Take `contactId` (a verified contact; otherwise contact_not_found) and post one query of its
// card or avatar; answer null without waiting for the contact.
void sync_peer_profile_card_for_contact(CommandContext& context,
                                        const shell::InvokeRequest& request,
                                        shell::Responder& responder);
void sync_peer_avatar_for_contact(CommandContext& context, const shell::InvokeRequest& request,
                                  shell::Responder& responder);

}  // namespace halvo::api
