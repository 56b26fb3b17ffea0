// The newest page of a chat, asked for the moment the user picks the chat, before anything is
// drawn: the layout shows the picked chat once its page is there (or after a short wait when the
// backend is slow), so the chat appears with its messages in one render instead of first empty,
// while the page's own rendering no longer delays the answer. The chat pane takes the answer
// when it opens that chat.
//
// The pane can also draw a picked chat before the rest of the layout follows: `show` hands it the
// chat's row once the page is there, and the layout moves its own selection (the chat list's
// highlighted row, the shell's state) after that frame has been painted.
import { api } from "../../api/commands";
import type { ChatRowData } from "../main/display";
import { type Message, PAGE_SIZE } from "./messageModel";

export class FirstPageStarts {
  private pending: { chatId: string; page: Promise<Message[]>; value: Message[] | null } | null = null;
  private shower: ((chat: ChatRowData | null) => boolean) | null = null;

  // The pane's drawing of a picked chat: true when it drew `chat` at once; null withdraws a
  // chat it drew that the layout has not followed yet.
  onShow(shower: (chat: ChatRowData | null) => boolean): () => void {
    this.shower = shower;
    return () => {
      if (this.shower === shower) {
        this.shower = null;
      }
    };
  }

  show(chat: ChatRowData | null): boolean {
    return this.shower?.(chat) ?? false;
  }

  start(chatId: string): Promise<Message[]> {
    const page = api.getChatMessagesPage<Message[]>(chatId, null, PAGE_SIZE);
    const entry = { chatId, page, value: null as Message[] | null };
    // Kept before anyone else sees the answer (this is the first reaction to it), so that the
    // layout, woken by the same answer, shows a pane that can draw it in its first render.
    page.then(
      (value) => {
        entry.value = value;
      },
      () => {
        // The pane that takes this page logs its failure; a page nobody takes is asked for
        // again when the pane opens the chat.
      },
    );
    this.pending = entry;
    return page;
  }

  // The answer of the page started for `chatId` when it has arrived, without taking it.
  ready(chatId: string): Message[] | null {
    return this.pending && this.pending.chatId === chatId ? this.pending.value : null;
  }

  // Resolves when `page` settles, either way, or after `waitMs`, whichever comes first.
  static settled(page: Promise<unknown>, waitMs: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = window.setTimeout(resolve, waitMs);
      const done = () => {
        window.clearTimeout(timer);
        resolve();
      };
      page.then(done, done);
    });
  }

  // The page started for `chatId`, if one was; whatever was started is given up either way, so
  // that a later opening never takes an old answer.
  take(chatId: string): Promise<Message[]> | null {
    const pending = this.pending;
    this.pending = null;
    return pending && pending.chatId === chatId ? pending.page : null;
  }
}
