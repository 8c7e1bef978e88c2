// Citation-marker cases shared by the stand-in widget (which runs them through
// the page's filterResponse inside the browser) and the tests (which hold the
// expected answers). Expected values follow from the page's two patterns:
// first 【n:n†x…】 (at least one character after the dagger), then
// 【n:n 】 with a dagger, ": " or any whitespace after the second number and
// anything but brackets before the closing 】.

// A long answer with markers spread through it; expected is built alongside,
// so nothing here depends on running the patterns.
function longAnswer() {
  const removed = [
    (i) => `【${i}:${i % 7}†sursa-${i}.pdf】`,
    (i) => `【${i % 50}:${i} document ${i}】`,
    (i) => `【${i}:${i % 3}: nota ${i}】`,
    (i) => `【${i % 9}:0†】`,
  ];
  const kept = (i) => `【${i}:${i % 4}】`;
  let input = '';
  let expected = '';
  for (let i = 0; input.length < 200 * 1024; i++) {
    const text = `Paragraful ${i}: țara, școala și învățătura 学校 ${i % 10} `;
    input += text;
    expected += text;
    if (i % 5 === 4) {
      input += kept(i);
      expected += kept(i);
    } else {
      input += removed[i % removed.length](i);
    }
  }
  return { input, expected };
}

const long = longAnswer();

export const cases = [
  { name: 'dagger marker between words', input: 'Parisul【4:0†source】 este capitala.', expected: 'Parisul este capitala.' },
  { name: 'dagger marker with spaces in source', input: 'vezi【4:0†raport anual 2023.pdf】 aici', expected: 'vezi aici' },
  { name: 'blank after second number', input: 'Text 【12:3 source】final', expected: 'Text final' },
  { name: 'colon and blank after second number', input: 'Text 【12:3: source】final', expected: 'Text final' },
  { name: 'colon without blank stays', input: 'Text 【12:3:source】final', expected: 'Text 【12:3:source】final' },
  { name: 'nothing after second number stays', input: 'Vezi 【4:0】 aici', expected: 'Vezi 【4:0】 aici' },
  { name: 'letter in place of a number stays', input: 'Vezi 【a:0†x】 aici', expected: 'Vezi 【a:0†x】 aici' },
  { name: 'missing second number stays', input: 'Vezi 【4:†x】 aici', expected: 'Vezi 【4:†x】 aici' },
  { name: 'no markers', input: 'Un răspuns simplu, fără citări.', expected: 'Un răspuns simplu, fără citări.' },
  { name: 'empty answer', input: '', expected: '' },
  { name: 'dagger with empty source', input: 'Fapt【4:0†】 confirmat', expected: 'Fapt confirmat' },
  { name: 'blank with empty source', input: 'Fapt【4:0 】 confirmat', expected: 'Fapt confirmat' },
  { name: 'several markers', input: 'A【1:0†a】 B【2:1 b】 C【3:2: c】 D【4:3†】 E', expected: 'A B C D E' },
  { name: 'adjacent markers', input: 'X【1:0†a】【2:1†b】【3:2 c】【4:4: d】Y', expected: 'XY' },
  { name: 'markers at start and end', input: '【1:0†a】mijloc【2:0 b】', expected: 'mijloc' },
  { name: 'only a marker', input: '【7:7†x】', expected: '' },
  { name: 'Romanian diacritics around', input: 'Șeful țării și-a spus【5:1†sursă】 părerea în Iași.', expected: 'Șeful țării și-a spus părerea în Iași.' },
  { name: 'CJK around', input: '东京是日本的首都【7:2†维基百科】。', expected: '东京是日本的首都。' },
  { name: 'ideographic space after second number', input: '東京【7:2\u3000出典】です', expected: '東京です' },
  { name: 'emoji around and inside', input: 'Bravo 🎉【3:3 📚 carte】! 👍', expected: 'Bravo 🎉! 👍' },
  { name: 'newline inside source', input: 'a【1:2 linia1\nlinia2】b', expected: 'ab' },
  { name: 'marker on a line of its own', input: 'linia1\n【1:2†x】\nlinia2', expected: 'linia1\n\nlinia2' },
  // The first pass removes the inner marker, which leaves an outer one that
  // the second pass then accepts.
  { name: 'nested marker in blank marker', input: 'a【1:2 【3:4†x】】b', expected: 'ab' },
  { name: 'nested marker in dagger marker', input: 'a【1:2†【3:4†x】】b', expected: 'ab' },
  { name: 'unclosed marker', input: 'a【4:0†sursa fără sfârșit', expected: 'a【4:0†sursa fără sfârșit' },
  { name: 'unclosed marker before a closed one', input: 'a【4:0†x b【5:1†y】 c', expected: 'a【4:0†x b c' },
  { name: 'extra closing bracket', input: 'a【4:0†x】】b', expected: 'a】b' },
  { name: 'doubled opening bracket', input: 'a【【4:0†x】b', expected: 'a【b' },
  { name: 'lone closing bracket', input: 'a 】 b【2:2 y】', expected: 'a 】 b' },
  { name: 'long answer with many markers', input: long.input, expected: long.expected },
];

// The answer the stand-in agent streams, and what the page must show of it.
export const answer = {
  chunks: [
    'Răspuns: capitala Franței este Parisul【4:',
    '0†wi',
    'ki】 și are 【12:3 s',
    'ursa】multe muzee.【1:2',
    ': ref】',
  ],
  shown: 'Răspuns: capitala Franței este Parisul și are multe muzee.',
};
