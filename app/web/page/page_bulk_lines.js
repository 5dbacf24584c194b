// Many traces of one colour drawn as opaque lines by the plots' worker itself, rather than
// stroked a path at a time: a pixel takes the most that any one line covers it (opaque
// lines of one colour do not darken each other), found along each segment's minor axis,
// one step a pixel along its major axis. The ends of the segments lie on the half-pixel
// grid, and a segment drawn already is not drawn again: the traces of a pattern lie close
// together, so that of the 750 000 segments of 50 000 traces of 16 values some 20 000
// differ, and the card is drawn in a few tens of milliseconds instead of about 1 s.

// The coverage of the pixels of a `width` x `height` area, 0 to 255, and the segments drawn
// into it.
export const line_cover = (width, height) => ({ width, height, cover: new Uint8Array(width * height), drawn: new Set() });

// Half-pixel rows as key parts; a segment with an end beyond them (a view zoomed far in) is
// drawn without a key.
const KEY_ROWS = 1 << 16;
const key_row = (y) => y * 2 + KEY_ROWS / 2;
const keyed = (row) => row >= 0 && row < KEY_ROWS;

// Adds the traces order[from..to) of `y` (m values each, NaN a gap) to `lines`, `line_width`
// device pixels wide, through the transform `to` from (indicator, value) to the area's
// device pixels (its top left corner at 0, 0). Pixel (i, j) covers [i, i + 1] x [j, j + 1].
export function cover_traces(lines, y, m, order, from, to, { ax, bx, ay, by }, line_width) {
  const half = line_width / 2;
  const drawn = lines.drawn;
  for (let k = from; k < to; k += 1) {
    const at = order[k] * m;
    let pen = false;
    let y0 = 0;
    for (let j = 0; j < m; j += 1) {
      const value = y[at + j];
      if (value !== value) { pen = false; continue; }  // NaN: a gap
      const y1 = Math.round((ay + by * value) * 2) / 2;
      if (pen) {
        const row0 = key_row(y0);
        const row1 = key_row(y1);
        const key = keyed(row0) && keyed(row1) ? (j * KEY_ROWS + row0) * KEY_ROWS + row1 : -1;
        if (key < 0 || !drawn.has(key)) {
          if (key >= 0) drawn.add(key);
          cover_segment(lines, ax + bx * (j - 1), y0, ax + bx * j, y1, half);
        }
      }
      y0 = y1;
      pen = true;
    }
  }
}

// The segment (x0, y0)-(x1, y1), `half` its half width: along the major axis, each pixel
// whose centre the segment passes; across it, the share of each pixel the line's extent
// covers there (the width over the cosine of the slope).
function cover_segment(lines, x0, y0, x1, y1, half) {
  const steep = Math.abs(y1 - y0) > Math.abs(x1 - x0);
  // Major axis along a, minor along b, a0 < a1.
  let a0 = steep ? y0 : x0;
  let b0 = steep ? x0 : y0;
  let a1 = steep ? y1 : x1;
  let b1 = steep ? x1 : y1;
  if (a1 === a0) return;
  if (a1 < a0) {
    const a = a0; a0 = a1; a1 = a;
    const b = b0; b0 = b1; b1 = b;
  }
  const { width, height, cover } = lines;
  const major_size = steep ? height : width;
  const minor_size = steep ? width : height;
  // One step along the major axis moves `major_step` in `cover`, one across `minor_step`.
  const major_step = steep ? width : 1;
  const minor_step = steep ? 1 : width;
  const slope = (b1 - b0) / (a1 - a0);
  const reach = half * Math.sqrt(1 + slope * slope);
  const first = Math.max(0, Math.ceil(a0 - 0.5));
  const last = Math.min(major_size - 1, Math.ceil(a1 - 0.5) - 1);
  for (let i = first; i <= last; i += 1) {
    const centre = b0 + slope * (i + 0.5 - a0);
    const low = centre - reach;
    const high = centre + reach;
    const row_to = Math.min(minor_size - 1, Math.floor(high));
    for (let r = Math.max(0, Math.floor(low)); r <= row_to; r += 1) {
      const share = Math.min(high, r + 1) - Math.max(low, r);
      if (share <= 0) continue;
      const value = share >= 1 ? 255 : (share * 255 + 0.5) | 0;
      const index = i * major_step + r * minor_step;
      if (value > cover[index]) cover[index] = value;
    }
  }
}

// The covered pixels in `colour` ([r, g, b]), their coverage as their opacity.
export function cover_image({ width, height, cover }, colour) {
  const image = new ImageData(width, height);
  const data = image.data;
  for (let i = 0; i < cover.length; i += 1) {
    const value = cover[i];
    if (!value) continue;
    data[4 * i] = colour[0];
    data[4 * i + 1] = colour[1];
    data[4 * i + 2] = colour[2];
    data[4 * i + 3] = value;
  }
  return image;
}
