// Importing a Messages chat as a conversation, and bringing an imported
// conversation up to date later. Shared by the import view and the agent
// methods; both read Messages only through quorvelNative.imessage, so the
// shell's consent for agents covers every read.

import { imessage } from '../native.js';
import { conversationFromChat, mergePage, withPicture, withReceipt } from './mapping.js';

export const IMPORT_LIMIT = 2000;
// Pictures come at most this large (the bubble shows them far smaller even in
// a 3x image), a few at a time so a chat full of photos stays within memory.
export const PICTURE_SIZE = 1600;
const PICTURES_AT_ONCE = 3;

// Fills placeholder images that stand for a Messages attachment with the
// attachment's picture, and the person's own messages with their delivery
// state. A picture that cannot be had keeps its placeholder and a note.
export async function fillFromMessages(messages, { own } = {}) {
  const out = messages.slice();
  const jobs = [];
  out.forEach((m, i) => {
    if (!m.guid || !m.images) return;
    m.images.forEach((image, position) => {
      if (Number.isInteger(image.attachment)) jobs.push({ i, position, index: image.attachment });
    });
  });
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const job = jobs[next++];
      let answer;
      try {
        answer = await imessage.attachment(out[job.i].guid, job.index, PICTURE_SIZE);
      } catch (error) {
        if (String(error?.message ?? '').startsWith('noAccess')) throw error;
        answer = { problem: 'unreadable' };
      }
      out[job.i] = withPicture(out[job.i], job.position, answer);
    }
  };
  const receiptsOf = async () => {
    const mine = out.filter((m) => m.guid && m.from === own).map((m) => m.guid);
    if (!mine.length) return;
    let receipts;
    try {
      receipts = await imessage.receipts(mine.slice(-2000));
    } catch (error) {
      // Without receipts the import still stands; without permission it does not.
      if (String(error?.message ?? '').startsWith('noAccess')) throw error;
      return;
    }
    const byGuid = new Map((receipts ?? []).map((r) => [r.guid, r]));
    out.forEach((m, i) => {
      const receipt = m.guid && m.from === own ? byGuid.get(m.guid) : undefined;
      if (receipt) out[i] = withReceipt(m, receipt);
    });
  };
  await Promise.all([
    ...Array.from({ length: Math.min(PICTURES_AT_ONCE, jobs.length) }, worker),
  ]);
  await receiptsOf();
  return out;
}

// The newest `limit` messages of the chat as a new conversation.
export async function importChat(library, chatId, { limit = IMPORT_LIMIT } = {}) {
  const [chat, page] = await Promise.all([imessage.chat(chatId), imessage.page(chatId, undefined, limit)]);
  if (!chat) throw new Error(`Messages has no chat \u201c${chatId}\u201d.`);
  const conversation = conversationFromChat(chat, page);
  const own = conversation.participants.find((p) => p.me)?.id;
  conversation.messages = await fillFromMessages(conversation.messages, { own });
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
  const added = await mergeFromMessages(library, id, page, { group: chat.group, rev: chat.rev });
  return { added, unchanged: false };
}

// Folds a later page into the conversation `id`, with the pictures of its new
// messages and the receipts filled from Messages; answers how many messages
// were added.
export async function mergeFromMessages(library, id, page, { group = false, rev } = {}) {
  const conversation = await library.get(id);
  let added = 0;
  const merged = mergePage(conversation, page, { group, rev });
  const own = merged.conversation.participants.find((p) => p.me)?.id;
  const filled = await fillFromMessages(merged.conversation.messages, { own });
  const byGuid = new Map(filled.filter((m) => m.guid).map((m) => [m.guid, m]));
  await library.apply(id, (c) => {
    const next = mergePage(c, page, { group, rev });
    added = next.added;
    // Only the pictures and receipts the shell just answered are taken over.
    next.conversation.messages = next.conversation.messages.map((m) => {
      const got = m.guid ? byGuid.get(m.guid) : undefined;
      if (!got) return m;
      const out = { ...m, images: got.images ?? m.images };
      for (const key of ['status', 'readAt', 'importNote']) {
        if (got[key] === undefined) delete out[key];
        else out[key] = got[key];
      }
      if (!out.images) delete out.images;
      return out;
    });
    return next.conversation;
  });
  return added;
}

// The id of the most recently edited conversation imported from `chatId`,
// or null.
export function importedFrom(library, chatId) {
  return library.list().find((row) => row.chatId === chatId)?.id ?? null;
}
