// The command API object: one method per backend command, named in lower camel case, taking
// its arguments positionally and sending them as one object under their camelCase names. The
// methods never retry, time out, cache or catch: a rejection ({code, message} or a text) goes
// to the caller unchanged.
import { type ArgParam, COMMANDS } from "./commandTable";
import { invoke } from "./transport";

type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<CamelCase<Tail>>}`
  : S;

export type CommandName = keyof typeof COMMANDS;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Method = <T = any>(...args: any[]) => Promise<T>;
export type Api = { [K in CommandName as CamelCase<K>]: Method };

export function camelName(command: string): string {
  return command.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

// The argument object of a call: positional values under their names; a nullable argument the
// caller left out is null, an argument with a fixed fallback takes it.
export function argumentObject(
  params: readonly ArgParam[],
  values: readonly unknown[],
): Record<string, unknown> | undefined {
  if (params.length === 0) {
    return undefined;
  }
  const out: Record<string, unknown> = {};
  params.forEach((param, i) => {
    const value = values[i];
    if (typeof param === "string") {
      out[param] = value;
    } else if (value === undefined || (value === null && param.fallback !== undefined)) {
      out[param.name] = param.fallback ?? null;
    } else {
      out[param.name] = value;
    }
  });
  return out;
}

function buildApi(): Api {
  const out: Record<string, Method> = {};
  for (const [command, params] of Object.entries(COMMANDS) as [string, readonly ArgParam[]][]) {
    out[camelName(command)] = (...values: unknown[]) =>
      invoke(command, argumentObject(params, values));
  }
  return out as Api;
}

export const api: Api = buildApi();
