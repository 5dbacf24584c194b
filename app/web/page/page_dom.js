// The page's own elements: finding one by id, the elements and lines the page adds beside
// the specified ones, and downloads. Text goes in as text only
// (textContent, setAttribute), never as markup.

export const element = (id) => document.getElementById(id);

// An element the page adds beside the specified ones: `tag` with `attributes` (id, role,
// aria-label, style...) set as they stand, and `text` as its text.
export function added_element(tag, attributes = {}, text = null) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== null) node.textContent = text;
  return node;
}

// The added line (a block) of id `attributes.id`: the one on the page, or a new one made
// from `attributes` and put in its place by `place`.
export function added_line(attributes, place) {
  let line = element(attributes.id);
  if (!line) {
    line = added_element('div', attributes);
    place(line);
  }
  return line;
}

// The download receiver: a transient link inside it makes the browser save the file at
// `href`, an address of this server; the browser receives it itself and writes it to
// disk as it arrives.
export function open_download(receiver, name, href) {
  const link = document.createElement('a');
  link.download = name;
  link.href = href;
  receiver.appendChild(link);
  link.click();
  link.remove();
}
