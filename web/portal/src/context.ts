import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { errorMessage, isUnauthorized } from './lib/api';
import type { Data } from './types';
import { EMPTY_DATA } from './types';

export interface AppCtx {
  data: Data;
  // Reloads the shared lists; screens call it after every successful change.
  reload: () => Promise<void>;
  reloadCache: () => Promise<void>;
  // The token was refused: back to the gate.
  expire: () => void;
}

export const Ctx = createContext<AppCtx>({ data: EMPTY_DATA, reload: async () => {}, reloadCache: async () => {}, expire: () => {} });

export function useApp(): AppCtx {
  return useContext(Ctx);
}

// For loads: a refused token returns to the gate, anything else is shown.
export function loadFailure(app: AppCtx, e: unknown, show: (t: string) => void) {
  if (isUnauthorized(e)) app.expire();
  else show(errorMessage(e));
}
