// How an answer applies: a list of (element, property, value) set in order, each value
// through the setter of its property (a style, a label, a field's value, the status block
// with its export link, the pattern list, the chart cards). Everything an answer carries
// goes into the page as text (textContent, createTextNode, setAttribute), never as markup.
import { set_charts } from './page_charts.js';
import { set_field_value } from './page_controls.js';
import { element } from './page_dom.js';

const LINK_ATTRIBUTES = ['id', 'href', 'download', 'target'];

const setters = {
  style: set_style,
  label: (target, text) => { target.textContent = String(text ?? ''); },
  value: set_value,
  status: set_status,
  list: set_list,
  charts: set_charts,
};

// An element or property the page does not have is passed over; a setter that fails says
// so on the console and leaves the rest of the answer to apply.
export function apply_answer(changes) {
  for (const [id, property, value] of changes) {
    const target = element(id);
    if (!target || !setters[property]) continue;
    try {
      setters[property](target, value);
    } catch (failure) {
      console.error(`cannot set ${property} of ${id}:`, failure);
    }
  }
}

// A style replaces the whole inline style.
function set_style(target, style) {
  target.removeAttribute('style');
  for (const [key, value] of Object.entries(style || {})) target.style[key] = String(value);
}

// A value written by an answer is the field's value: it sends nothing.
function set_value(field, text) {
  field.value = text ?? '';
  set_field_value(field.id, text ?? null);
}

function status_node(node) {
  if (!node) return null;
  if (node.type === 'text') return document.createTextNode(String(node.text ?? ''));
  if (node.type === 'br') return document.createElement('br');
  if (node.type === 'a') {
    const link = document.createElement('a');
    const attributes = node.attributes || {};
    for (const name of LINK_ATTRIBUTES) {
      if (!Object.prototype.hasOwnProperty.call(attributes, name)) continue;
      const value = String(attributes[name]);
      if (name === 'href' && !value.startsWith('data:')) continue;
      link.setAttribute(name, value);
    }
    link.textContent = String(node.text ?? '');
    return link;
  }
  return null;
}

// The export link's address is left out of an answer when the page holds it already: the
// numbering the request named is the one in force. The page keeps the links of the last
// few numberings it showed (an address grows with the objects: some 14 MB at 1 000 000),
// so that a move back in the history to one of them brings no address, and the link
// element that had it comes back as it was. The update sets the numbering in force from
// its answer before applying it, and names in its next request the numbering shown, or the
// one a move goes to when the page holds that one's link.
const EXPORT_LINKS_KEPT = 3;
const export_links = new Map();  // numbering -> link element, the latest shown last
let export_numbering = null;
let shown_numbering = null;

export function set_export_numbering(numbering) { export_numbering = numbering; }
export const held_export_numbering = (target = null) => (
  target !== null && export_links.has(target) ? target : shown_numbering);

function set_status(block, nodes) {
  const content = document.createDocumentFragment();
  for (const node of nodes || []) {
    const child = status_node(node);
    if (!child) continue;
    content.appendChild(child.tagName === 'A' ? export_link(child) : child);
  }
  block.replaceChildren(content);
}

// The link an answer brings, or, when it comes without its address, the link kept for the
// numbering in force with the answer's other attributes and text.
function export_link(link) {
  let shown = link;
  const kept = link.hasAttribute('href') ? null : export_links.get(export_numbering);
  if (kept) {
    for (const name of LINK_ATTRIBUTES) {
      if (name === 'href') continue;
      if (link.hasAttribute(name)) kept.setAttribute(name, link.getAttribute(name));
      else kept.removeAttribute(name);
    }
    kept.textContent = link.textContent;
    shown = kept;
  }
  shown_numbering = shown.hasAttribute('href') ? export_numbering : null;
  if (shown_numbering !== null) {
    export_links.delete(shown_numbering);
    export_links.set(shown_numbering, shown);
    while (export_links.size > EXPORT_LINKS_KEPT) export_links.delete(export_links.keys().next().value);
  }
  return shown;
}

// The lines each list block shows: an answer that brings the same lines leaves the block as
// it is, rather than making its lines anew (at 50 000 patterns, some 0.2 s an answer).
const shown_lines = new WeakMap();

function set_list(block, lines) {
  const texts = (lines || []).map(String);
  const shown = shown_lines.get(block);
  if (shown && shown.length === texts.length && block.childElementCount === texts.length &&
      shown.every((text, k) => text === texts[k])) return;
  shown_lines.set(block, texts);
  const content = document.createDocumentFragment();
  for (const line of texts) {
    const row = document.createElement('div');
    row.textContent = line;
    content.appendChild(row);
  }
  block.replaceChildren(content);
}
