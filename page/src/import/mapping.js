// Messages records (an ImportChat and a MessagesPage, as the "imessage"
// actions answer them) onto the editor's Conversation.
//
// Reactions, edits, unsent marks, thread replies and link previews carry
// over. The records give an attachment only as a count and a kind; a photo or
// sticker starts as a grey placeholder image that remembers which attachment
// it stands for (the importer then asks for the picture itself), and audio or
// a file without text becomes a short note in the bubble.

import { defaultLook } from '../model/schema.js';
import { newId, newParticipant, PALETTE } from '../model/ops.js';

// A 4 × 3 grey PNG; the renderer scales an image to its width and height.
export const PLACEHOLDER_IMAGE =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEUlEQVR4nGM4fvwMHDHg5AAAJk0cORolQlQAAAAASUVORK5CYII=';

const TAPBACKS = new Map([
  ['\u2764\ufe0f', 'love'], ['\u2764', 'love'],
  ['\u{1F44D}', 'like'],
  ['\u{1F44E}', 'dislike'],
  ['HAHA', 'laugh'],
  ['\u203c\ufe0f', 'emphasize'], ['\u203c', 'emphasize'],
  ['\u2753', 'question'],
]);

const SERVICE_LOOKS = { iMessage: 'imessage', SMS: 'sms', RCS: 'rcs' };

export function reactionOf(emoji) {
  const kind = TAPBACKS.get(emoji);
  return kind ? { kind } : { kind: 'emoji', emoji };
}

function attachmentNote(kind, count) {
  if (kind === 'audio') return 'Audio Message';
  return count === 1 ? 'Attachment' : `${count} Attachments`;
}

// The participants of a chat: the person, then one per handle in order.
export function participantsOf(chat) {
  const names = chat.names ?? {};
  const list = [newParticipant({ me: true })];
  const handles = chat.handles?.length ? chat.handles : [''];
  handles.forEach((handle, i) => {
    const name = names[handle] ?? (!chat.group && chat.name ? chat.name : handle) ?? '';
    list.push(newParticipant({ name: name || 'Unknown', handle: handle || undefined, color: PALETTE[i % PALETTE.length] }));
  });
  return list;
}

// Maps one page's records; `people` are the conversation's participants,
// extended with a participant for any sender not among them.
export function mapMessages(records, people, { group = false } = {}) {
  const own = people.find((p) => p.me);
  const byHandle = new Map(people.filter((p) => p.handle).map((p) => [p.handle, p]));
  const others = people.filter((p) => !p.me);
  const extra = [];
  function who(fromMe, sender) {
    if (fromMe) return own;
    if (sender !== undefined && byHandle.has(sender)) return byHandle.get(sender);
    if (sender !== undefined) {
      const p = newParticipant({ name: sender, handle: sender }, people.length + extra.length - 1);
      byHandle.set(sender, p);
      extra.push(p);
      return p;
    }
    // One-to-one chats carry no sender: it is the one other person. A group
    // message of an unknown handle goes to the first of them.
    return others[0] ?? own;
  }

  const ids = new Map();
  for (const record of records) ids.set(record.guid, newId('m', 12));
  const messages = records.map((record) => {
    const message = {
      id: ids.get(record.guid),
      guid: record.guid,
      from: who(record.fromMe, group ? record.sender : undefined).id,
      text: record.unsent ? '' : (record.text ?? ''),
    };
    if (typeof record.at === 'number') message.at = record.at;
    if (record.cut === true) message.cut = true;
    if (record.unsent) message.unsent = true;
    else if (typeof record.edited === 'number') message.edited = true;
    if (record.replyTo && ids.has(record.replyTo)) message.replyTo = ids.get(record.replyTo);
    if (record.reactions?.length) {
      message.reactions = record.reactions.map((r) => ({
        from: who(r.fromMe, group ? r.sender : undefined).id, ...reactionOf(r.emoji),
      }));
    }
    if (record.link && !record.unsent) {
      const { url, title, summary, site, image, icon } = record.link;
      const link = { url };
      if (title) link.title = title;
      if (summary) link.summary = summary;
      if (site) link.site = site;
      if (image) link.image = image;
      if (icon) link.icon = icon;
      message.link = link;
    }
    if (record.attachments && !record.unsent) {
      if (record.kind === 'media' || record.kind === 'sticker') {
        const size = record.kind === 'sticker' ? [300, 300] : [640, 480];
        message.images = Array.from({ length: Math.min(record.attachments, 4) }, (_, i) =>
          ({ src: PLACEHOLDER_IMAGE, width: size[0], height: size[1], name: `${record.kind} ${i + 1}`, attachment: i }));
      }
      // The attachment character stands for the file in the text.
      message.text = message.text.replace(/\ufffc/g, '').trim();
      if (!message.text && !message.images) message.text = attachmentNote(record.kind, record.attachments);
    }
    return message;
  });
  return { messages, participants: extra.length ? [...people, ...extra] : people };
}

export function conversationFromChat(chat, page, now = Date.now()) {
  const people = participantsOf(chat);
  const { messages, participants } = mapMessages(page.messages, people, { group: chat.group });
  const look = defaultLook();
  look.style = SERVICE_LOOKS[chat.service] ?? 'imessage';
  const title = chat.name || chat.handles?.join(', ') || 'Messages';
  const source = { kind: 'messages', chatId: chat.id, service: chat.service };
  if (chat.rev) source.rev = chat.rev;
  if (chat.cut === true) source.cut = true;
  const newest = newestAt(page.messages);
  if (newest !== undefined) source.newestAt = newest;
  const headerPerson = participants.find((p) => !p.me);
  if (!chat.group && headerPerson) look.headerAvatar = headerPerson.id;
  return {
    id: newId('c'), title, createdAt: now, updatedAt: now,
    participants, messages, look, source,
  };
}

function newestAt(records) {
  let newest;
  for (const r of records) if (typeof r.at === 'number' && (newest === undefined || r.at > newest)) newest = r.at;
  return newest;
}

// Folds a later page into an imported conversation: messages already there
// (same guid) take the new text, marks and tapbacks but keep their place and
// any edits of the person's own that the records cannot express; new ones
// are appended in time order.
export function mergePage(conversation, page, { group = false, rev } = {}) {
  const byGuid = new Map();
  conversation.messages.forEach((m, i) => { if (m.guid) byGuid.set(m.guid, i); });
  const { messages: mapped, participants } = mapMessages(page.messages, conversation.participants, { group });
  // Thread and guid links inside the new page point at the new ids; map them
  // back to the kept messages' ids.
  const keptId = new Map();
  for (const m of mapped) if (byGuid.has(m.guid)) keptId.set(m.id, conversation.messages[byGuid.get(m.guid)].id);
  const fix = (m) => {
    const out = { ...m, id: keptId.get(m.id) ?? m.id };
    if (out.replyTo && keptId.has(out.replyTo)) out.replyTo = keptId.get(out.replyTo);
    return out;
  };
  const messages = conversation.messages.slice();
  let added = 0;
  for (const m of mapped.map(fix)) {
    const at = byGuid.get(m.guid);
    if (at === undefined) { messages.push(m); added++; continue; }
    const old = messages[at];
    const next = { ...old, text: m.text, from: m.from };
    for (const key of ['unsent', 'edited', 'reactions', 'link', 'replyTo', 'cut']) {
      if (m[key] === undefined) delete next[key];
      else next[key] = m[key];
    }
    if (m.at !== undefined) next.at = m.at;
    messages[at] = next;
  }
  const source = { ...conversation.source };
  if (rev) source.rev = rev;
  const newest = newestAt(page.messages);
  if (newest !== undefined && !(source.newestAt >= newest)) source.newestAt = newest;
  return {
    conversation: { ...conversation, participants, messages, source, updatedAt: Date.now() },
    added,
  };
}

// Why an attachment's picture could not be shown, by the shell's word.
export const PICTURE_PROBLEMS = {
  missing: 'The picture\u2019s file isn\u2019t in the Messages folder, so a placeholder stands in.',
  refused: 'The picture\u2019s file lies outside the Messages folder, so it was not opened.',
  unreadable: 'The picture\u2019s file couldn\u2019t be read, so a placeholder stands in.',
  notImage: 'This attachment isn\u2019t a picture Quorvel can show, so a placeholder stands in.',
  noAttachment: 'Messages has no file for this attachment, so a placeholder stands in.',
};

// The message with the picture the shell answered for its image at
// `position` (or the placeholder kept and a note saying why).
export function withPicture(message, position, answer) {
  const images = message.images.slice();
  const old = images[position];
  if (answer?.image) {
    const { attachment, ...rest } = old;
    images[position] = { ...rest, src: answer.image, width: answer.width, height: answer.height };
    return { ...message, images };
  }
  const { attachment, ...kept } = old;
  images[position] = kept;
  const note = PICTURE_PROBLEMS[answer?.problem] ?? PICTURE_PROBLEMS.unreadable;
  return { ...message, images, importNote: message.importNote && message.importNote !== note ? `${message.importNote} ${note}` : note };
}

// The person's own message with the delivery state Messages recorded.
export function withReceipt(message, receipt) {
  const next = { ...message };
  delete next.status;
  delete next.readAt;
  if (receipt.failed) next.status = 'failed';
  else if (typeof receipt.read === 'number') { next.status = 'read'; next.readAt = receipt.read; }
  else if (receipt.seen) next.status = 'read';
  else if (receipt.delivered) next.status = 'delivered';
  else next.status = 'sent';
  return next;
}
