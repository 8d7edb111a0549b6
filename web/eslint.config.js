// Backend text is only ever text: no way of turning a string into markup or code passes the build.
import svelte from 'eslint-plugin-svelte';
import tseslint from 'typescript-eslint';

const markupSinks = [
  { selector: "MemberExpression[property.name='innerHTML']", message: 'innerHTML turns text into markup' },
  { selector: "MemberExpression[property.name='outerHTML']", message: 'outerHTML turns text into markup' },
  { selector: "CallExpression[callee.property.name='insertAdjacentHTML']", message: 'insertAdjacentHTML turns text into markup' },
  { selector: "MemberExpression[object.name='document'][property.name=/^write(ln)?$/]", message: 'document.write turns text into markup' },
  { selector: "NewExpression[callee.name='Function']", message: 'new Function turns text into code' },
  { selector: "CallExpression[callee.name='Function']", message: 'Function turns text into code' },
  {
    selector: "CallExpression[callee.name=/^set(Timeout|Interval)$/][arguments.0.type=/^(Literal|TemplateLiteral|BinaryExpression)$/]",
    message: 'a timer takes a function, never text',
  },
  {
    selector: "CallExpression[callee.property.name=/^set(Timeout|Interval)$/][arguments.0.type=/^(Literal|TemplateLiteral|BinaryExpression)$/]",
    message: 'a timer takes a function, never text',
  },
];

const rules = {
  'no-eval': 'error',
  'no-implied-eval': 'error',
  'no-new-func': 'error',
  'no-restricted-syntax': ['error', ...markupSinks],
  'no-restricted-properties': [
    'error',
    { object: 'document', property: 'write', message: 'document.write turns text into markup' },
    { object: 'document', property: 'writeln', message: 'document.write turns text into markup' },
  ],
};

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  ...tseslint.configs.recommended,
  ...svelte.configs.recommended,
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: tseslint.parser, extraFileExtensions: ['.svelte'] } },
  },
  { rules: { ...rules, 'svelte/no-at-html-tags': 'error' } },
);
