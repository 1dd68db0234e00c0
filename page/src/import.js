// The import view: access to Messages, the chat list with contact names and
// last messages, and a chosen conversation's newest page.
//
// Everything from the database is shown through textContent, never as markup.

const PAGE_SIZE = 50;

function native() {
  const bridge = window.quorvelNative?.imessage;
  if (!bridge) throw new Error('Messages import needs the Quorvel app.');
  return bridge;
}

// The shell rejects with the bare word "noAccess"; agents get a sentence too.
function explained(error) {
  const message = String(error?.message ?? error);
  if (message === 'noAccess') {
    return new Error('noAccess: Quorvel can\u2019t read ~/Library/Messages/chat.db. ' +
      'Put a copy of a Mac\u2019s Messages folder there.');
  }
  return error instanceof Error ? error : new Error(message);
}

function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

function button(label, onClick, className) {
  const node = el('button', className, label);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

function when(ms) {
  if (typeof ms !== 'number') return '';
  const date = new Date(ms);
  const today = new Date();
  return date.toDateString() === today.toDateString()
    ? date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
    : date.toLocaleDateString();
}

function messageBody(message) {
  if (message.unsent) return el('span', 'meta', 'This message was unsent.');
  const parts = [];
  if (message.text) parts.push(el('span', 'text', message.text));
  if (message.link) {
    const link = el('span', 'link', message.link.title ?? message.link.url);
    link.title = message.link.url;
    parts.push(link);
  }
  if (message.attachments) {
    const count = message.attachments;
    parts.push(el('span', 'meta', `${count} ${message.kind ?? 'file'} attachment${count === 1 ? '' : 's'}`));
  }
  if (parts.length === 0) parts.push(el('span', 'meta', '(no text)'));
  return parts;
}

export class ImportView {
  constructor() {
    this.chats = [];
    this.chosen = null;
    this.status = el('p', 'note');
    this.actions = el('div', 'import-actions');
    this.list = el('ul', 'chat-list');
    this.title = el('h3', 'conversation-title');
    this.conversation = el('div', 'bubbles conversation');
    this.node = el('section', 'card import',
      el('h2', null, 'Messages'),
      this.status, this.actions,
      el('div', 'import-panes', this.list, el('div', 'conversation-pane', this.title, this.conversation)));
  }

  say(text, ...actions) {
    this.status.textContent = text;
    this.actions.replaceChildren(...actions);
  }

  // focus: put the keyboard on the next step once it is there (the "Import
  // from Messages" command): the first chat, or the folder button without
  // access, so Enter goes on.
  async refresh({ focus = false } = {}) {
    let bridge;
    try { bridge = native(); } catch (error) { this.say(error.message); return; }
    this.say('Looking for Messages\u2026');
    try {
      const access = await bridge.access();
      if (access !== 'granted') {
        this.list.replaceChildren();
        this.say('Quorvel can\u2019t read Messages yet. Put a copy of your Mac\u2019s Messages folder, ' +
          'Attachments included, in ~/Library/Messages.',
          button('Open Messages Folder', () => bridge.openSettings()),
          button('Try Again', () => this.refresh()));
        if (focus) this.actions.firstElementChild.focus();
        return;
      }
      this.chats = await bridge.chats();
      this.showChats(focus ? (this.chosen?.id ?? this.chats[0]?.id) : undefined);
    } catch (error) {
      this.say(String(error?.message ?? error), button('Try Again', () => this.refresh()));
    }
  }

  showChats(focusId) {
    this.say(this.chats.length === 0 ? 'No conversations in Messages.'
      : `${this.chats.length} conversation${this.chats.length === 1 ? '' : 's'}`,
    button('Reload', () => this.refresh()));
    this.list.replaceChildren(...this.chats.map((chat) => {
      const item = el('li', chat.id === this.chosen?.id ? 'chosen' : null,
        el('span', 'chat-name', chat.name || chat.handles.join(', ') || 'Untitled'),
        el('span', 'chat-when', when(chat.last?.at)),
        el('span', 'chat-last', chat.last ? (chat.last.fromMe ? 'You: ' : '') + (chat.last.text || '\u2026') : 'No messages'));
      item.tabIndex = 0;
      item.setAttribute('role', 'button');
      item.addEventListener('click', () => this.open(chat));
      item.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') this.open(chat);
        else if (event.key === 'ArrowDown') item.nextElementSibling?.focus();
        else if (event.key === 'ArrowUp') item.previousElementSibling?.focus();
        else return;
        event.preventDefault();
      });
      return item;
    }));
    const index = this.chats.findIndex((chat) => chat.id === focusId);
    if (index >= 0) this.list.children[index].focus();
  }

  async open(chat) {
    this.chosen = chat;
    this.showChats(chat.id);
    this.title.textContent = chat.name;
    this.conversation.replaceChildren(el('p', 'note', 'Loading\u2026'));
    try {
      const page = await native().messages(chat.id, undefined, PAGE_SIZE);
      if (this.chosen !== chat) return;  // another chat was chosen meanwhile
      const names = chat.names ?? {};
      const bubbles = page.messages.map((message) => {
        const bubble = el('div', `bubble ${message.fromMe ? 'out' : 'in'}`);
        if (chat.group && !message.fromMe && message.sender) {
          bubble.append(el('span', 'sender', names[message.sender] ?? message.sender));
        }
        bubble.append(...[messageBody(message)].flat());
        if (message.reactions) bubble.append(el('span', 'reactions', message.reactions.map((r) => r.emoji).join(' ')));
        bubble.title = new Date(message.at).toLocaleString();
        return bubble;
      });
      if (!page.complete) bubbles.unshift(el('p', 'note', `The newest ${page.messages.length} messages.`));
      if (bubbles.length === 0) bubbles.push(el('p', 'note', 'No messages.'));
      this.conversation.replaceChildren(...bubbles);
      this.conversation.scrollTop = this.conversation.scrollHeight;  // newest at the bottom, in view
      // The window list names the open conversation.
      document.title = `Quorvel \u2014 ${chat.name}`;
    } catch (error) {
      if (this.chosen === chat) this.conversation.replaceChildren(el('p', 'note', explained(error).message));
    }
  }
}
