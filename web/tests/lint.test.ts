// The lint rules that keep backend text from becoming markup or code: each way in is refused,
// while the same text shown as text passes.
import { ESLint } from 'eslint';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const cwd = fileURLToPath(new URL('..', import.meta.url));
const eslint = new ESLint({ cwd });

async function problems(code: string, file: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: `${cwd}/lib/${file}` });
  return result.messages.filter((m) => m.severity === 2).map((m) => m.ruleId ?? m.message);
}

// The first file loads the parsers, which takes a while on a busy machine.
describe('lint rules for backend text', { timeout: 120_000 }, () => {
  const refused: [string, string, string][] = [
    ['{@html}', 'View.svelte', '<script lang="ts">let { text }: { text: string } = $props();</script>\n<p>{@html text}</p>\n'],
    ['innerHTML', 'a.ts', 'export function f(e: Element, t: string) { e.innerHTML = t; }\n'],
    ['outerHTML', 'a.ts', 'export function f(e: Element, t: string) { e.outerHTML = t; }\n'],
    ['insertAdjacentHTML', 'a.ts', "export function f(e: Element, t: string) { e.insertAdjacentHTML('beforeend', t); }\n"],
    ['document.write', 'a.ts', 'export function f(t: string) { document.write(t); }\n'],
    ['eval', 'a.ts', 'export function f(t: string) { return eval(t); }\n'],
    ['new Function', 'a.ts', 'export function f(t: string) { return new Function(t); }\n'],
    ['string timer', 'a.ts', "export function f() { setTimeout('alert(1)', 10); }\n"],
    ['string interval', 'a.ts', "export function f(t: string) { setInterval(t + ';', 10); }\n"],
    ['innerHTML in a component', 'B.svelte', '<script lang="ts">let el: HTMLElement; export function f(t: string) { el.innerHTML = t; }</script>\n<div bind:this={el}></div>\n'],
  ];
  it.each(refused)('refuses %s', async (_what, file, code) => {
    expect(await problems(code, file)).not.toEqual([]);
  });

  it('passes text shown as text', async () => {
    expect(await problems('export function f(e: Element, t: string) { e.textContent = t; setTimeout(() => f(e, t), 10); }\n', 'a.ts')).toEqual([]);
    expect(await problems('<script lang="ts">let { text }: { text: string } = $props();</script>\n<p>{text}</p>\n', 'C.svelte')).toEqual([]);
  });
});
