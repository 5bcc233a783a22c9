'use strict';
// The text rules' table: a text node's value before and after the 14 rules, as they read on Windows.
// Shared by the browser tests and the test in the program's own window.

// Every "Windows" in an expected text below is written by a rule, so it reads as the platform word.
const as = (text, word) => text.replaceAll('Windows', word);

// input text node -> text after the rules
const TEXTS = [
  ['Version 1.0', 'Version 1.0.0'],
  ['Version 1.0.1', 'Version 1.0.0'],
  ['Version 1.0.0.', 'Version 1.0.0.'],
  ['Version 1.0.2', 'Version 1.0.2'],
  ['Version 1.05', 'Version 1.05'],
  ['Version 1.0.1.3', 'Version 1.0.1.3'],
  ['Version 1.0.1 · Browser', 'Version 1.0.0 · Windows'],
  ['Vellor Filters · Version 1.0.0 · Web', 'Vellor Filters · Version 1.0.0 · Windows'],
  ['Version 1.0 · Web', 'Version 1.0.0 · Windows'],
  ['Version 2.3 · Browserweit', 'Version 2.3 · Browserweit'],
  ['Webversion: Vellor Filters', 'Vellor Filters'],
  ['Webversion.  Jetzt laden', 'Jetzt laden'],
  ['Webversion 1.0', 'Webversion 1.0'],
  ['Läuft überall. Die Mac-App ist schneller.', 'Läuft überall.'],
  ['Geht in diesem Browser nicht.', 'Geht auf diesem PC nicht.'],
  ['Speichert in deinem Browser', 'Speichert auf diesem PC'],
  ['Öffnet im Browser', 'Öffnet in der App'],
  ['clip im Browser.mov', 'clip in der App.mov'],
  ['Fehler (Internet oder Browser blockiert die Anfrage)', 'Fehler (bitte Internet prüfen)'],
  ['Bitte neu laden und Chrome oder Safari nutzen.', 'Bitte neu laden.'],
  ['Vellor · Windows · macOS', 'Vellor · Windows'],
  ['Vellor · macOS · Windows', 'Vellor · Windows'],
  [' macOS · 1.0.0 ', ' Windows · 1.0.0 '],
  ['Web · 2.3', 'Windows · 1.0.0'],
  ['Browser · 4.5.6', 'Windows · 1.0.0'],
  ['Browser · 1.2.3.4', 'Browser · 1.2.3.4'],
  ['Neu: Web · 1.0.0', 'Neu: Web · 1.0.0'],
  ['Browser-Version 3', 'Windows-Version 3'],
  ['Gut. Hol dir die Mac-App! Danke.', 'Gut. Danke.'],
  ['Neu? Mac-App kaufen? Ja.', 'Neu? Ja.'],
  ['Mehr in der Mac-App', 'Mehr in der Mac-App'],
  ['Video-Export geht in diesem Browser nicht. Bitte Safari oder Chrome nutzen.',
    'Video-Export geht auf diesem PC nicht. Bitte Safari oder Chrome nutzen.'],
  ['Dieses Bild kann hier nicht gelesen werden. JPG, PNG oder HEIC funktionieren.',
    'Dieses Bild kann hier nicht gelesen werden. JPG oder PNG funktionieren.'],
  ['HEIC-Fotos: JPG, PNG oder HEIC funktionieren', 'HEIC-Fotos: JPG, PNG oder HEIC funktionieren'],
  ['JPG, PNG oder HEIC', 'JPG, PNG oder HEIC'],
  ['Nichts zu tun hier.', 'Nichts zu tun hier.'],
];

module.exports = { TEXTS, as };
