// A net/rpc client of the legacy Lambda protocol, for tests: it dials ADDRESS twice and runs a
// fixed script of calls, printing one line per call. Standard library only.
package main

import (
	"encoding/gob"
	"fmt"
	"net/rpc"
	"os"
	"time"
)

type InvokeRequest_Timestamp struct{ Seconds, Nanos int64 }
type InvokeRequest struct {
	Payload                                                      []byte
	RequestId, XAmznTraceId                                      string
	Deadline                                                     InvokeRequest_Timestamp
	InvokedFunctionArn, CognitoIdentityId, CognitoIdentityPoolId string
	ClientContext                                                []byte
}
type InvokeResponse_Error_StackFrame struct {
	Path  string
	Line  int32
	Label string
}
type InvokeResponse_Error struct {
	Message, Type string
	StackTrace    []*InvokeResponse_Error_StackFrame
	ShouldExit    bool
}
type InvokeResponse struct {
	Payload []byte
	Error   *InvokeResponse_Error
}
type PingRequest struct{}
type PingResponse struct{}

// The request as a newer sender might shape it: fields the function does not know, of other kinds.
type Extra struct{ Note string }
type ExtendedRequest struct {
	Labels   map[string]int
	Payload  []byte
	Any      interface{}
	Ratio    float64
	Deadline InvokeRequest_Timestamp
	Extras   []Extra
}

func main() {
	gob.Register(Extra{})
	idle, err := rpc.Dial("tcp", os.Args[1])
	check(err)
	c, err := rpc.Dial("tcp", os.Args[1]) // served while the first connection waits
	check(err)
	deadline := InvokeRequest_Timestamp{Seconds: time.Now().Add(time.Minute).Unix()}
	ping := func(name string, c *rpc.Client) {
		report(name, c.Call("Function.Ping", PingRequest{}, &PingResponse{}), nil)
	}
	invoke := func(name string, args interface{}) {
		var out InvokeResponse
		report(name, c.Call("Function.Invoke", args, &out), &out)
	}
	ping("ping", c)
	invoke("invoke /ping", InvokeRequest{Payload: []byte(`{"httpMethod":"GET","path":"/ping"}`), RequestId: "r1", XAmznTraceId: "Root=1-abc", Deadline: deadline, ClientContext: []byte(`{"env":{"a":"b"}}`)})
	invoke("invoke /nope", InvokeRequest{Payload: []byte(`{"httpMethod":"GET","path":"/nope"}`), RequestId: "r2", Deadline: deadline})
	invoke("invoke bad", InvokeRequest{Payload: []byte(`not json`), RequestId: "r3", Deadline: deadline})
	invoke("invoke extended", ExtendedRequest{Labels: map[string]int{"a": 1}, Payload: []byte(`{"httpMethod":"GET","path":"/ping"}`), Any: Extra{"x"}, Ratio: 0.5, Deadline: deadline, Extras: []Extra{{"y"}}})
	report("nope", c.Call("Function.Nope", PingRequest{}, &PingResponse{}), nil)
	ping("idle ping", idle)
}

func report(name string, err error, out *InvokeResponse) {
	switch {
	case err != nil:
		fmt.Printf("%s: call error: %v\n", name, err)
	case out == nil:
		fmt.Printf("%s: ok\n", name)
	case out.Error != nil:
		fmt.Printf("%s: error %s: %s (%d frames)\n", name, out.Error.Type, out.Error.Message, len(out.Error.StackTrace))
	default:
		fmt.Printf("%s: payload %s\n", name, out.Payload)
	}
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
