// The three sound cues, inlined by the build as data addresses so that the sounds need no served
// file type (the window's media elements cannot play from the program's own scheme). About
// 1.5 MB of text: notify.ts loads this module as a chunk of its own once the page has started,
// not before its first paint.
import ringtoneUrl from "../assets/Call1.wav";
import inviteSoundUrl from "../assets/NewInvite.wav";
import messageSoundUrl from "../assets/NewMessage.wav";

export const SOUND_FILES = { message: messageSoundUrl, invite: inviteSoundUrl, call: ringtoneUrl };
