// What the shell hands the main layout: the loaded profile, its lists and the shell's callbacks.
// Kept apart from the shell so that the layout and the settings pages can name it without
// importing the shell that loads them.
import type { Notifier } from "./notify";
import type { AppStatus, Chat, Contact, MyProfile, NotificationPrefs } from "./types";

export type LayoutProps = {
  profile: MyProfile;
  status: AppStatus;
  contacts: Contact[];
  chats: Chat[];
  // False until the lists have been read once since the profile was loaded.
  listsLoaded: boolean;
  // False until the contacts have been read once since then: on the first read they come after
  // the chats, and the chat rows wait for them only for photos and presence.
  contactsLoaded: boolean;
  selectedChat: Chat | null;
  selectedChatId: string | null;
  onSelectChat: (id: string | null) => void;
  onAdoptChat: (chat: Chat) => void;
  onRefresh: (options?: { includeProfile?: boolean }) => Promise<void>;
  onRefreshProfile: () => Promise<void>;
  onBackupImported: () => void;
  onNotificationPrefsChanged: (prefs: NotificationPrefs) => void;
  onChatRead: (chatId: string) => void;
  onLocked: () => void;
  // Counts the notification clicks that opened a chat: each one brings the chat view forward.
  chatsRevealed: number;
  // The ringtone of an incoming call, and the sound previews of the notification settings.
  ringtone: Pick<
    Notifier,
    | "startCallRingtone"
    | "stopCallRingtone"
    | "dismissCallRingtone"
    | "previewMessageSound"
    | "previewInviteSound"
    | "previewCallRingtone"
    | "stopSoundPreview"
    | "subscribeSoundPreview"
  >;
};
