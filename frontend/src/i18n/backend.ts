export const backendEn = {} as const;
export const backendKo: Record<keyof typeof backendEn, string> = {};
