// Texts of the interim shell, kept in one place for the dictionary that replaces it.
export const text = {
  appName: 'Plorin',
  runtimeLog: 'Runtime log',
  refresh: '↻ Refresh',
  loading: 'Loading…',
  empty: 'The log is empty.',
  problemPrefix: '⚠ ',
} as const;
