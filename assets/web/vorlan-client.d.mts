// Types of the VORLAN client (vorlan-client.mjs).
export type VorlanValue = null | boolean | string | VorlanValue[] | { [key: string]: VorlanValue };

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

export interface User {
  id: string;
  username: string;
  role: 'user' | 'admin';
}

export interface ApiReply<T> {
  ok: true;
  result: T;
  steps: number;
  committed?: boolean;
}

export interface Route {
  id: string;
  entry: string;
  access: 'public' | 'user' | 'admin';
  write: boolean;
  actor: boolean;
  parameters: { name: string; type: string }[];
  result: string;
}

export interface FileInfo {
  id: string;
  name: string;
  mime: string;
  bytes: number;
  sha256: string;
  created: number;
}

export interface Extensions {
  files: boolean;
  changes: boolean;
  connectors: { id: string; access: 'user' | 'admin' }[];
  webhooks: string[];
}

export interface Schema {
  ok: true;
  schema: 'vorlan.web-api/0.2';
  name: string;
  module: string;
  project_sha256: string;
  storage_scope: 'personal' | 'shared';
  storage_version: number;
  extensions: Extensions;
  records: { [record: string]: { [field: string]: string } };
  routes: Route[];
}

export interface Page<T> {
  items: T[];
  total: string;
  offset: string;
  limit: string;
}

export declare class VorlanError extends Error {
  status: number;
  requestId?: string;
}

export interface Client {
  schema(): Promise<Schema>;
  ui(): Promise<{ ok: true; ui: string[][] }>;
  session(): Promise<{ ok: true; user: User; csrf: string }>;
  register(username: string, password: string): Promise<{ ok: true; user: User }>;
  login(username: string, password: string): Promise<{ ok: true; user: User; csrf: string }>;
  logout(): Promise<{ ok: true }>;
  files: {
    list(): Promise<FileInfo[]>;
    upload(
      file: { name: string; mime?: string; bytes: Uint8Array },
      options?: { id?: string },
    ): Promise<{ ok: true; id: string; bytes: number; sha256: string; replayed: boolean }>;
    download(id: string): Promise<{ name: string; mime: string; sha256: string; base64: string; bytes: Uint8Array }>;
    remove(id: string): Promise<{ ok: true; deleted: boolean }>;
  };
  connect(id: string): Promise<{ ok: true; data: VorlanValue } & { [key: string]: VorlanValue }>;
  changes(): Promise<{ ok: true; cursor: string }>;
  watchChanges(
    onChange: (reply: { ok: true; cursor: string }) => void,
    options?: { intervalMs?: number; onError?: (error: unknown) => void },
  ): () => void;
  page<T = { [key: string]: VorlanValue }>(
    route: string,
    options?: { query?: string; offset?: string; limit?: string },
  ): Promise<Page<T>>;
  call<T = VorlanValue>(route: string, args: VorlanValue[], options?: { requestId?: string }): Promise<ApiReply<T>>;
}

export declare function createClient(options?: { baseURL?: string; fetch?: typeof fetch }): Client;
