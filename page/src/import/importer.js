// Importing a Messages chat as a conversation, and bringing an imported
// conversation up to date later. Shared by the import view and the agent
// methods; both read Messages only through quorvelNative.imessage, so the
// shell's consent for agents covers every read.

import { imessage } from '../native.js';
import { conversationFromChat, mergePage } from './mapping.js';

export const IMPORT_LIMIT = 2000;

// The newest `limit` messages of the chat as a new conversation.
export async function importChat(library, chatId, { limit = IMPORT_LIMIT } = {}) {
  const [chat, page] = await Promise.all([imessage.chat(chatId), imessage.page(chatId, undefined, limit)]);
  if (!chat) throw new Error(`Messages has no chat \u201c${chatId}\u201d.`);
  const conversation = conversationFromChat(chat, page);
  await library.add(conversation);
  return { chat, page, conversation };
}

// Newer messages (and changes to the ones from the newest imported time on)
// of the chat a conversation came from. Reads nothing more when the chat's
// revision is the one imported.
export async function syncConversation(library, id) {
  const conversation = await library.get(id);
  const source = conversation.source;
  if (source?.kind !== 'messages') throw new Error('This conversation was not imported from Messages.');
  const chat = await imessage.chat(source.chatId);
  if (!chat) throw new Error('That chat is no longer in Messages.');
  if (chat.rev && chat.rev === source.rev) return { added: 0, unchanged: true };
  const page = await imessage.page(source.chatId, source.newestAt, IMPORT_LIMIT);
  let added = 0;
  await library.apply(id, (c) => {
    const merged = mergePage(c, page, { group: chat.group, rev: chat.rev });
    added = merged.added;
    return merged.conversation;
  });
  return { added, unchanged: false };
}

// The id of the most recently edited conversation imported from `chatId`,
// or null.
export function importedFrom(library, chatId) {
  return library.list().find((row) => row.chatId === chatId)?.id ?? null;
}
