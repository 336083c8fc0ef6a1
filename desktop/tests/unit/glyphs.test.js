'use strict';
// Every character the page shows must be drawable with the fonts of a stock
// system, or it renders as a box. Checked against this machine's fonts.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const desktop = path.resolve(__dirname, '..', '..');
const sources = ['index.html', 'app.js', 'styles.css', 'theme/parlavo-gold-theme.css', 'theme/parlavo-sidebar-gold.css', 'theme/parlavo-chat-gold.css'];

function fontsFor(codePoint) {
  const hex = codePoint.toString(16);
  return execFileSync('fc-list', [`:charset=${hex}`, 'family'], { encoding: 'utf8' }).trim();
}

function hasFontConfig() {
  try {
    execFileSync('fc-list', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe('glyphs', () => {
  it('every character beyond ASCII in the page, its script and its sheets has an installed font', { skip: !hasFontConfig() && 'fontconfig is not installed' }, () => {
    const characters = new Map();
    for (const name of sources) {
      for (const character of fs.readFileSync(path.join(desktop, name), 'utf8')) {
        const codePoint = character.codePointAt(0);
        if (codePoint > 0x7f && !characters.has(codePoint)) characters.set(codePoint, name);
      }
    }
    const missing = [...characters].filter(([codePoint]) => fontsFor(codePoint) === '');
    assert.deepEqual(
      missing.map(([codePoint, name]) => `U+${codePoint.toString(16).toUpperCase().padStart(4, '0')} ${String.fromCodePoint(codePoint)} (${name})`),
      [],
    );
  });
});
